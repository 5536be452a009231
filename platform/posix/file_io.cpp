// Files: opening for reading, reading, metadata by handle and by name, deleting.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_internal.h"
#include "win32.h"

namespace posix_platform {
namespace {

struct FileHandle {
  HandleHeader header;
  int fd;
  // The hidden bit comes from the name, which an open file no longer has.
  DWORD hiddenAttribute;
  // The fstat that the open made to check the file's type. Callers ask for the information
  // right after opening and again after reading; the first answer is this one, so a file
  // costs one fstat less. It is used once, and never after a read.
  bool openInfoUnused;
  struct stat openInfo;
};

// Below this size a sequential-scan hint buys nothing: the file is read in one or two
// requests that the default read-ahead covers, and the hint would cost a system call.
constexpr off_t kSequentialHintMinimumSize = 1 << 20;

}  // namespace

BOOL CloseFileHandle(HandleHeader* handle) {
  auto* file = reinterpret_cast<FileHandle*>(handle);
  file->header.kind = HandleKind::kClosed;
  // The descriptor is released even when close() reports an error, so there is nothing
  // to retry; a read-only file has no unwritten data to lose.
  close(file->fd);
  free(file);
  return TRUE;
}

}  // namespace posix_platform

using namespace posix_platform;

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD /*shareMode*/,
                   LPSECURITY_ATTRIBUTES /*security*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  // Only reading an existing file is supported; asking for more is refused as a lack of
  // access rights, asking to create is an invalid request. Linux has no mandatory sharing,
  // so the share mode is accepted and not enforced.
  if (access != GENERIC_READ) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  char native[kNativePathCapacity];
  if (!NativePathInto(path, native)) return INVALID_HANDLE_VALUE;
  // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOFOLLOW: a link is never
  // followed, whatever the flags ask (it fails with ELOOP).
  int fd;
  do {
    fd = open(native, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastErrorFromErrno(native);
    return INVALID_HANDLE_VALUE;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    SetLastErrorFromErrno(nullptr);
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  if (!S_ISREG(info.st_mode)) {
    // A folder, as Windows refuses it without backup semantics; FIFOs and devices, which
    // could block or have side effects when read.
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if ((flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0 &&
      info.st_size >= kSequentialHintMinimumSize) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  auto* file = static_cast<FileHandle*>(malloc(sizeof(FileHandle)));
  if (file == nullptr) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  file->header.kind = HandleKind::kFile;
  file->fd = fd;
  file->hiddenAttribute =
      AttributesFromStat(info, LastComponent(native), false) & FILE_ATTRIBUTE_HIDDEN;
  file->openInfoUnused = true;
  file->openInfo = info;
  return file;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
  auto* file = reinterpret_cast<FileHandle*>(CheckHandle(handle, HandleKind::kFile));
  if (file == nullptr) return FALSE;
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (bytesRead != nullptr) *bytesRead = 0;
  file->openInfoUnused = false;
  ssize_t count;
  do {
    count = read(file->fd, buffer, bytesToRead);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    SetLastErrorFromErrno(nullptr);
    return FALSE;
  }
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(count);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information) {
  auto* file = reinterpret_cast<FileHandle*>(CheckHandle(handle, HandleKind::kFile));
  if (file == nullptr) return FALSE;
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat info;
  if (file->openInfoUnused) {
    info = file->openInfo;
    file->openInfoUnused = false;
  } else if (fstat(file->fd, &info) != 0) {
    SetLastErrorFromErrno(nullptr);
    return FALSE;
  }
  const uint64_t size = ReportedSize(info);
  const uint64_t index = static_cast<uint64_t>(info.st_ino);
  information->dwFileAttributes = AttributesFromStat(info, "", false) | file->hiddenAttribute;
  information->ftCreationTime = FileTimeFromTimespec(info.st_ctim);
  information->ftLastAccessTime = FileTimeFromTimespec(info.st_atim);
  information->ftLastWriteTime = FileTimeFromTimespec(info.st_mtim);
  information->dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev);
  information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(size);
  information->nNumberOfLinks =
      info.st_nlink > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(info.st_nlink);
  information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
  information->nFileIndexLow = static_cast<DWORD>(index);
  return TRUE;
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (level != GetFileExInfoStandard || information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char native[kNativePathCapacity];
  if (!NativePathInto(path, native)) return FALSE;
  struct stat info;
  if (lstat(native, &info) != 0) {
    SetLastErrorFromErrno(native);
    return FALSE;
  }
  bool linkTargetIsFolder = false;
  if (S_ISLNK(info.st_mode)) {
    struct stat target;
    linkTargetIsFolder = stat(native, &target) == 0 && S_ISDIR(target.st_mode);
  }
  const uint64_t size = ReportedSize(info);
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  data->dwFileAttributes = AttributesFromStat(info, LastComponent(native), linkTargetIsFolder);
  data->ftCreationTime = FileTimeFromTimespec(info.st_ctim);
  data->ftLastAccessTime = FileTimeFromTimespec(info.st_atim);
  data->ftLastWriteTime = FileTimeFromTimespec(info.st_mtim);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  char native[kNativePathCapacity];
  if (!NativePathInto(path, native)) return FALSE;
  // unlink() refuses a folder with EISDIR, which maps to ERROR_ACCESS_DENIED as on Windows;
  // a link is removed itself, not its target. Device nodes, FIFOs and sockets have no
  // deletable Windows counterpart (the NUL device cannot be deleted): a caller that deletes
  // its own failed output must never take /dev/null with it.
  struct stat status;
  if (lstat(native, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode) &&
      !S_ISDIR(status.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(native) != 0) {
    SetLastErrorFromErrno(native);
    return FALSE;
  }
  return TRUE;
}
