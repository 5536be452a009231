// GetFullPathNameW: lexical resolution of a path against the current directory, with the
// POSIX root as drive Z:.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "posix_internal.h"
#include "win32.h"

namespace {

bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

// The path being built. Most paths fit the inline storage, so no allocation is made.
class PathBuilder {
 public:
  PathBuilder() = default;
  PathBuilder(const PathBuilder&) = delete;
  PathBuilder& operator=(const PathBuilder&) = delete;
  ~PathBuilder() {
    if (data_ != inline_) free(data_);
  }

  bool Append(const WCHAR* text, size_t count) {
    if (!Reserve(length_ + count)) return false;
    wmemcpy(data_ + length_, text, count);
    length_ += count;
    return true;
  }
  bool Append(WCHAR c) { return Append(&c, 1); }

  // Makes room for `total` characters in all; for writing through Tail().
  bool Reserve(size_t total) {
    if (total <= capacity_) return true;
    size_t capacity = capacity_ * 2;
    while (capacity < total) capacity *= 2;
    auto* grown = static_cast<WCHAR*>(malloc(capacity * sizeof(WCHAR)));
    if (grown == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    wmemcpy(grown, data_, length_);
    if (data_ != inline_) free(data_);
    data_ = grown;
    capacity_ = capacity;
    return true;
  }

  WCHAR* Tail() { return data_ + length_; }
  void Grow(size_t count) { length_ += count; }
  void Truncate(size_t length) { length_ = length; }
  size_t Length() const { return length_; }
  const WCHAR* Data() const { return data_; }

 private:
  static constexpr size_t kInline = 512;
  WCHAR inline_[kInline];
  WCHAR* data_ = inline_;
  size_t capacity_ = kInline;
  size_t length_ = 0;
};

// Adds one component under the root of length `rootLength`: "." is dropped, ".." removes
// the last component but never the root.
bool AddComponent(PathBuilder& out, size_t rootLength, const WCHAR* name, size_t length) {
  if (length == 1 && name[0] == L'.') return true;
  if (length == 2 && name[0] == L'.' && name[1] == L'.') {
    size_t end = out.Length();
    while (end > rootLength && out.Data()[end - 1] != L'\\') --end;
    if (end > rootLength) --end;
    out.Truncate(end < rootLength ? rootLength : end);
    return true;
  }
  if (out.Length() > 0 && out.Data()[out.Length() - 1] != L'\\' && !out.Append(L'\\')) {
    return false;
  }
  return out.Append(name, length);
}

// Adds every component of `path` (separated by '\' or '/'); returns false on memory
// shortage only.
bool AddComponents(PathBuilder& out, size_t rootLength, const WCHAR* path) {
  while (*path != 0) {
    while (IsSeparator(*path)) ++path;
    const WCHAR* start = path;
    while (*path != 0 && !IsSeparator(*path)) ++path;
    if (path > start && !AddComponent(out, rootLength, start, path - start)) return false;
  }
  return true;
}

// "Z:\" followed by the current directory, its bytes mapped as file names are.
bool AddCurrentDirectory(PathBuilder& out) {
  char cwd[posix_platform::kNativePathCapacity];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    posix_platform::SetLastErrorFromErrno(nullptr);
    return false;
  }
  const size_t length = strlen(cwd);
  // Every component of the current directory is a plain name, so its UTF-16 form can be
  // added as it stands, after turning its separators.
  if (!out.Append(L"Z:\\", 3) || !out.Reserve(out.Length() + length + 1)) return false;
  WCHAR* tail = out.Tail();
  const size_t units = posix_platform::BytesToWide(cwd + 1, length - 1, tail, length + 1);
  for (size_t i = 0; i < units; ++i) {
    if (tail[i] == L'/') tail[i] = L'\\';
  }
  out.Grow(units);
  return true;
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (path[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  PathBuilder out;
  size_t rootLength;
  const WCHAR* rest;
  bool ok = true;
  if (wcsncmp(path, L"\\\\?\\", 4) == 0) {
    // Already a long path: Windows hands it back untouched.
    ok = out.Append(path, wcslen(path));
    rootLength = out.Length();
    rest = path + wcslen(path);
  } else if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    // A share, \\server\share: those two components are its root.
    ok = out.Append(L"\\\\", 2);
    rest = path + 2;
    for (int component = 0; component < 2 && ok && *rest != 0; ++component) {
      const WCHAR* start = rest;
      while (*rest != 0 && !IsSeparator(*rest)) ++rest;
      if (component == 1) ok = out.Append(L'\\');
      ok = ok && out.Append(start, rest - start);
      while (IsSeparator(*rest)) ++rest;
    }
    rootLength = out.Length();
  } else if (path[0] != 0 && path[1] == L':' &&
             ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    rest = path + 2;
    if (!IsSeparator(*rest) && (path[0] == L'Z' || path[0] == L'z')) {
      // "Z:name": relative to the current directory, which is on Z:.
      ok = AddCurrentDirectory(out);
    } else {
      // "X:\..." keeps its drive; "X:name" on another drive starts at that drive's root,
      // since the process has no current directory there.
      const WCHAR root[3] = {path[0], L':', L'\\'};
      ok = out.Append(root, 3);
    }
    rootLength = 3;
  } else if (IsSeparator(path[0])) {
    // "\name": the root of the current drive.
    ok = out.Append(L"Z:\\", 3);
    rootLength = 3;
    rest = path;
  } else {
    ok = AddCurrentDirectory(out);
    rootLength = 3;
    rest = path;
  }
  ok = ok && AddComponents(out, rootLength, rest);
  // A trailing separator stays, as on Windows ("Z:\dir\" names the folder as a folder).
  const size_t inputLength = wcslen(path);
  if (ok && IsSeparator(path[inputLength - 1]) && out.Data()[out.Length() - 1] != L'\\') {
    ok = out.Append(L'\\');
  }
  if (!ok) return 0;
  const size_t length = out.Length();
  if (length + 1 > 0xFFFFFFFFu) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  if (buffer == nullptr || bufferLength < length + 1) return static_cast<DWORD>(length + 1);
  wmemcpy(buffer, out.Data(), length);
  buffer[length] = 0;
  if (filePart != nullptr) {
    WCHAR* last = wcsrchr(buffer, L'\\');
    *filePart = last == nullptr || last[1] == 0 ? nullptr : last + 1;
  }
  return static_cast<DWORD>(length);
}
