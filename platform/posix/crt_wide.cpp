// The C run time's wide-character functions that the deliverables use.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "posix_internal.h"
#include "win32.h"

FILE* _wfopen(const wchar_t* path, const wchar_t* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The mode is plain ASCII ("rb", "wb", ...); 'e' keeps the descriptor out of child
  // processes, as Windows handles are not inherited unless asked for.
  char narrowMode[16];
  size_t length = 0;
  for (; mode[length] != 0; ++length) {
    if (length + 2 >= sizeof narrowMode || mode[length] <= 0 || mode[length] >= 0x80) {
      errno = EINVAL;
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    narrowMode[length] = static_cast<char>(mode[length]);
  }
  narrowMode[length++] = 'e';
  narrowMode[length] = 0;
  char native[posix_platform::kNativePathCapacity];
  if (!posix_platform::NativePathInto(path, native)) {
    errno = ENOENT;
    return nullptr;
  }
  FILE* file = fopen(native, narrowMode);
  if (file == nullptr) {
    posix_platform::SetLastErrorFromErrno(native);
    return nullptr;
  }
  // Linux opens a folder for reading and fails only at the first read; Windows refuses
  // the open itself.
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    fclose(file);
    errno = EACCES;
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return file;
}

int _wtoi(const wchar_t* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return 0;
  }
  const wchar_t* p = text;
  while (*p == L' ' || (*p >= L'\t' && *p <= L'\r')) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') {
    negative = *p == L'-';
    ++p;
  }
  // The magnitude stops growing just past the 32-bit range, so it cannot overflow.
  constexpr long long kLimit = static_cast<long long>(INT_MAX) + 2;
  long long magnitude = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    magnitude = magnitude * 10 + (*p - L'0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  const long long value = negative ? -magnitude : magnitude;
  // Out of range: clamped, with ERANGE, as the C run time does.
  if (value > INT_MAX || value < INT_MIN) {
    errno = ERANGE;
    return value > 0 ? INT_MAX : INT_MIN;
  }
  return static_cast<int>(value);
}
