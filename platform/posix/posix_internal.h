// Shared pieces of the POSIX platform layer: handle objects, error translation, the byte
// <-> UTF-16 mapping of file names and the file metadata that several calls report.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "win32.h"

namespace posix_platform {

// Every HANDLE the layer gives out points to an object that starts with this tag, so a call
// can refuse a handle of the wrong kind instead of misreading it.
enum class HandleKind : uint32_t {
  kFile = 0x656c6946u,
  kThread = 0x64726854u,
  kFind = 0x646e6946u,
  kClosed = 0,
};

struct HandleHeader {
  HandleKind kind;
};

// The object behind `handle` when it is of `kind`; otherwise null with ERROR_INVALID_HANDLE.
HandleHeader* CheckHandle(HANDLE handle, HandleKind kind);

// CloseHandle for each kind that it accepts.
BOOL CloseFileHandle(HandleHeader* handle);
BOOL CloseThreadHandle(HandleHeader* handle);

// The Windows error code that callers test for an errno value.
DWORD ErrorFromErrno(int error);

// As ErrorFromErrno, but ENOENT becomes ERROR_PATH_NOT_FOUND when the folder that should
// hold `nativePath` is missing too, as Windows tells the two apart. Keeps errno.
DWORD ErrorFromErrnoForPath(int error, const char* nativePath);

// Sets the last error from errno (for a call on `nativePath`, or null) and keeps errno.
void SetLastErrorFromErrno(const char* nativePath);

// Decodes the UTF-8 sequence at `p` (end > p). Returns its length and stores the code
// point, or returns 0 when the bytes at `p` do not begin a well-formed sequence, storing
// the length of the maximal ill-formed prefix in *invalidLength (at least 1).
size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, uint32_t* codePoint,
                  size_t* invalidLength);

// Bytes of a POSIX name or argument -> UTF-16. Each byte that is not part of well-formed
// UTF-8 becomes the lone surrogate U+DC80..U+DCFF. Writes at most `length` units plus a
// terminator when `capacity` allows; returns the number of units (without terminator), or
// SIZE_MAX when `capacity` (which counts the terminator) is too small.
size_t BytesToWide(const char* bytes, size_t length, WCHAR* wide, size_t capacity);

// UTF-16 -> POSIX bytes, the reverse of BytesToWide: lone U+DC80..U+DCFF become the byte
// 0x80..0xFF. Returns the number of bytes (without terminator) and writes a terminator, or
// SIZE_MAX with the last error set: ERROR_INVALID_NAME for any other unpaired surrogate or a
// unit above 0xFFFF, ERROR_FILENAME_EXCED_RANGE when `capacity` is too small. With a null
// `bytes` it only counts.
size_t WideToBytes(const WCHAR* wide, size_t length, char* bytes, size_t capacity);

// Buffer for a native path on the stack: the kernel refuses paths of PATH_MAX (4096) bytes
// and more, and the room above that holds a "\\?\Z:" prefix before it is stripped.
constexpr size_t kNativePathCapacity = 4096 + 8;

// The native path named by a wide path in any accepted form, into `native` (capacity
// kNativePathCapacity). False with the last error set when the path cannot be mapped.
bool NativePathInto(const WCHAR* path, char* native);

// Metadata in the form of the Windows records. `name` is the last component, for the
// hidden bit. `linkTargetIsFolder` only matters for symbolic links.
DWORD AttributesFromStat(const struct stat& info, const char* name, bool linkTargetIsFolder);
FILETIME FileTimeFromTimespec(const struct timespec& time);
// The size a Windows record shows: st_size for regular files, 0 for everything else.
uint64_t ReportedSize(const struct stat& info);

// Condition variables on the monotonic clock, so a wall-clock change cannot stretch or cut a
// timed wait, and the absolute deadline `milliseconds` from now on that clock.
void InitializeMonotonicCondition(pthread_cond_t* condition);
struct timespec MonotonicDeadline(DWORD milliseconds);

// The last component of a native path: what follows its last slash, or all of it.
const char* LastComponent(const char* path);

}  // namespace posix_platform
