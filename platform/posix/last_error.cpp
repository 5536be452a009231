// The per-thread last-error code and the translation of errno values into it.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "posix_internal.h"
#include "win32.h"

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD error) { lastError = error; }

namespace posix_platform {

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // A folder where a file is expected, or an object that cannot be opened for reading
    // (a socket, a device without its driver): Windows denies access to those.
    case EISDIR:
    case ENXIO:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      // Everything else (EIO, EBUSY, ESTALE, ...) is a failure the callers cannot act on
      // differently; ERROR_GEN_FAILURE says exactly that.
      return ERROR_GEN_FAILURE;
  }
}

DWORD ErrorFromErrnoForPath(int error, const char* nativePath) {
  if (error != ENOENT || nativePath == nullptr) return ErrorFromErrno(error);
  // Only on the failure path: one more lstat of the parent tells a missing file (2) from a
  // missing folder on the way to it (3).
  const int savedErrno = errno;
  char parent[kNativePathCapacity];
  size_t length = strnlen(nativePath, sizeof parent - 1);
  while (length > 1 && nativePath[length - 1] == '/') --length;
  while (length > 0 && nativePath[length - 1] != '/') --length;
  while (length > 1 && nativePath[length - 1] == '/') --length;
  if (length == 0) {
    parent[0] = '.';
    length = 1;
  } else {
    memcpy(parent, nativePath, length);
  }
  parent[length] = 0;
  struct stat info;
  const bool parentIsFolder = stat(parent, &info) == 0 && S_ISDIR(info.st_mode);
  errno = savedErrno;
  return parentIsFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

void SetLastErrorFromErrno(const char* nativePath) {
  SetLastError(ErrorFromErrnoForPath(errno, nativePath));
}

}  // namespace posix_platform
