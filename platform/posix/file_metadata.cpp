// How POSIX file metadata appears in the Windows records.
#include <sys/stat.h>

#include "posix_internal.h"
#include "win32.h"

namespace posix_platform {

DWORD AttributesFromStat(const struct stat& info, const char* name, bool linkTargetIsFolder) {
  DWORD attributes;
  if (S_ISREG(info.st_mode)) {
    attributes = FILE_ATTRIBUTE_ARCHIVE;
  } else if (S_ISDIR(info.st_mode)) {
    attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    // Links, FIFOs, sockets and devices: Windows presents such objects as reparse points,
    // which is what makes callers leave them alone.
    attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISLNK(info.st_mode) && linkTargetIsFolder) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  }
  if ((info.st_mode & S_IWUSR) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (name[0] == '.' && !(name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
    attributes |= FILE_ATTRIBUTE_HIDDEN;
  }
  return attributes;
}

FILETIME FileTimeFromTimespec(const struct timespec& time) {
  // 100-nanosecond intervals since 1601-01-01; the epochs are 11,644,473,600 s apart. A time
  // that a FILETIME cannot hold (before 1601, or after 2^64 - 1 ticks, in the year 60056),
  // which tmpfs or btrfs may keep, gets the nearer end instead of wrapping to some date in
  // between: callers that clamp a time to a range of their own then clamp it the right way.
  int64_t secondsSince1601 = 0;
  uint64_t ticks = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(time.tv_sec), 11644473600ll, &secondsSince1601)) {
    ticks = UINT64_MAX;
  } else if (secondsSince1601 < 0) {
    ticks = 0;
  } else if (__builtin_mul_overflow(static_cast<uint64_t>(secondsSince1601), 10000000u, &ticks) ||
             __builtin_add_overflow(ticks, static_cast<uint64_t>(time.tv_nsec) / 100u, &ticks)) {
    ticks = UINT64_MAX;
  }
  FILETIME result;
  result.dwLowDateTime = static_cast<DWORD>(ticks);
  result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return result;
}

uint64_t ReportedSize(const struct stat& info) {
  return S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
}

}  // namespace posix_platform
