// Windows path forms -> POSIX paths: drive Z: is the POSIX root.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "posix_internal.h"
#include "posix_native_path.h"
#include "win32.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Rewrites a path given in any accepted form into its POSIX form in place (the result is
// never longer than the input, except that "Z:" alone becomes "."). Backslashes become
// slashes: a Windows name cannot hold a backslash, so every one is a separator. Trailing
// separators are dropped so that calls which must not follow a link act on the named
// object itself ("link\" would otherwise name the link's target).
bool MapInPlace(char* path) {
  const char* read = path;
  const bool longForm = strncmp(read, "\\\\?\\", 4) == 0;
  if (longForm) read += 4;
  bool driveRelative = false;
  const char c0 = read[0];
  if (((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')) && read[1] == ':') {
    if (c0 != 'Z' && c0 != 'z') {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    read += 2;
    if (!IsSeparator(read[0])) {
      if (longForm && read[0] != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
      }
      // "\\?\Z:" is the volume itself, its root; "Z:name" is relative to the current
      // directory, which is always on Z:.
      driveRelative = !longForm;
      if (longForm) {
        path[0] = '/';
        path[1] = 0;
        return true;
      }
    }
  } else if (longForm) {
    // "\\?\UNC\server\share" and volume names: there are no shares and no other volumes.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  char* write = path;
  if (IsSeparator(*read)) {
    *write++ = '/';
    while (IsSeparator(*read)) ++read;
  }
  for (; *read != 0; ++read) *write++ = *read == '\\' ? '/' : *read;
  while (write - path > 1 && write[-1] == '/') --write;
  if (write == path) {
    if (!driveRelative) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    *write++ = '.';
  }
  *write = 0;
  return true;
}

}  // namespace

namespace posix_platform {

bool NativePathInto(const WCHAR* path, char* native) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (WideToBytes(path, wcslen(path), native, kNativePathCapacity) == SIZE_MAX) return false;
  return MapInPlace(native);
}

const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace posix_platform

char* PosixNativePathFromUtf8(const char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t length = strlen(path);
  char* native = static_cast<char*>(malloc(length + 2));
  if (native == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  memcpy(native, path, length + 1);
  if (!MapInPlace(native)) {
    free(native);
    return nullptr;
  }
  return native;
}

char* PosixNativePathFromWide(const WCHAR* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t length = wcslen(path);
  const size_t bytes = posix_platform::WideToBytes(path, length, nullptr, 0);
  if (bytes == SIZE_MAX) return nullptr;
  char* native = static_cast<char*>(malloc(bytes + 2));
  if (native == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  posix_platform::WideToBytes(path, length, native, bytes + 2);
  if (!MapInPlace(native)) {
    free(native);
    return nullptr;
  }
  return native;
}
