// Folder enumeration: FindFirstFileExW / FindNextFileW / FindClose over one open folder.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_internal.h"
#include "win32.h"

namespace posix_platform {
namespace {

struct FindHandle {
  HandleHeader header;
  DIR* dir;
  int fd;
};

enum class NextResult { kEntry, kEnd, kError };

// One readdir step and one fstatat relative to the open folder per delivered entry; an
// entry removed between the two is passed over, as if it had gone before the readdir.
NextResult ReadNextEntry(FindHandle* find, WIN32_FIND_DATAW* data) {
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(find->dir);
    if (entry == nullptr) {
      if (errno != 0) {
        SetLastError(ErrorFromErrno(errno));
        return NextResult::kError;
      }
      return NextResult::kEnd;
    }
    struct stat info;
    if (fstatat(find->fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      SetLastError(ErrorFromErrno(errno));
      return NextResult::kError;
    }
    bool linkTargetIsFolder = false;
    if (S_ISLNK(info.st_mode)) {
      struct stat target;
      linkTargetIsFolder =
          fstatat(find->fd, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    // Linux names have at most 255 bytes, so this cannot overflow; should it, the entry is
    // reported as an error rather than cut short or silently left out.
    if (BytesToWide(entry->d_name, strlen(entry->d_name), data->cFileName, MAX_PATH) == SIZE_MAX) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return NextResult::kError;
    }
    const uint64_t size = ReportedSize(info);
    data->dwFileAttributes = AttributesFromStat(info, entry->d_name, linkTargetIsFolder);
    data->ftCreationTime = FileTimeFromTimespec(info.st_ctim);
    data->ftLastAccessTime = FileTimeFromTimespec(info.st_atim);
    data->ftLastWriteTime = FileTimeFromTimespec(info.st_mtim);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    data->dwReserved0 = 0;
    data->dwReserved1 = 0;
    data->cAlternateFileName[0] = 0;
    return NextResult::kEntry;
  }
}

void CloseFind(FindHandle* find) {
  find->header.kind = HandleKind::kClosed;
  closedir(find->dir);
  free(find);
}

// The search pattern's last component must match every name: "*" (or "*.*", which means
// the same on Windows). Other wildcards are not supported.
bool MatchesEverything(const char* component) {
  return strcmp(component, "*") == 0 || strcmp(component, "*.*") == 0;
}

}  // namespace
}  // namespace posix_platform

using namespace posix_platform;

HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID findData,
                        FINDEX_SEARCH_OPS searchOp, LPVOID searchFilter, DWORD flags) {
  if ((level != FindExInfoStandard && level != FindExInfoBasic) || findData == nullptr ||
      searchOp != FindExSearchNameMatch || searchFilter != nullptr ||
      (flags & ~static_cast<DWORD>(FIND_FIRST_EX_LARGE_FETCH)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  char native[kNativePathCapacity];
  if (!NativePathInto(pattern, native)) return INVALID_HANDLE_VALUE;
  char* last = const_cast<char*>(LastComponent(native));
  if (!MatchesEverything(last)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const char* folder = native;
  if (last == native) {
    folder = ".";
  } else {
    char* end = last - 1;
    while (end > native && end[-1] == '/') --end;
    if (end == native) end = native + 1;  // "/*": the root itself
    *end = 0;
  }
  // O_NOFOLLOW: a link in place of the folder is not walked into.
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing folder, or a file where the folder should be, is a path that was not
    // found (ERROR_PATH_NOT_FOUND), never a missing file.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto* find = static_cast<FindHandle*>(malloc(sizeof(FindHandle)));
  DIR* dir = find == nullptr ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    free(find);
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  find->header.kind = HandleKind::kFind;
  find->dir = dir;
  find->fd = fd;
  switch (ReadNextEntry(find, static_cast<WIN32_FIND_DATAW*>(findData))) {
    case NextResult::kEntry:
      return find;
    case NextResult::kEnd:
      // Not even "." and "..": the folder was removed while it was open.
      CloseFind(find);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    case NextResult::kError:
      break;
  }
  CloseFind(find);
  return INVALID_HANDLE_VALUE;
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW findData) {
  auto* find = reinterpret_cast<FindHandle*>(CheckHandle(handle, HandleKind::kFind));
  if (find == nullptr) return FALSE;
  if (findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  switch (ReadNextEntry(find, findData)) {
    case NextResult::kEntry:
      return TRUE;
    case NextResult::kEnd:
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    case NextResult::kError:
      break;
  }
  return FALSE;
}

BOOL FindClose(HANDLE handle) {
  auto* find = reinterpret_cast<FindHandle*>(CheckHandle(handle, HandleKind::kFind));
  if (find == nullptr) return FALSE;
  CloseFind(find);
  return TRUE;
}
