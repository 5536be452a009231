// The Windows services that the three deliverables call.
//
// On Windows this header includes the SDK and nothing else. On every other host it
// declares the subset of the Windows API that the deliverables use; platform/posix/
// implements it with the contracts the callers rely on (return values, last-error
// codes, the fields of the records they fill).
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <wchar.h>

#else

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <wchar.h>

#define WINAPI

// Tested as zero or nonzero, as on Windows, rather than compared with TRUE.
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// Exactly 32 bits, as on Windows, where C's long is 64 bits on LP64 hosts; HRESULT is built on it,
// so 0x80004005 cast to LONG is negative and FAILED sees it.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef uint64_t ULONGLONG;
typedef size_t SIZE_T;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;
typedef char* LPSTR;
typedef const char* LPCSTR;
// UTF-16 code units, one per wchar_t (values 0..0xFFFF), so L"..." literals and the
// wcs* functions behave as on Windows.
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef int64_t __time64_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Sizes cFileName in WIN32_FIND_DATAW: 260 UTF-16 units including the terminating zero.
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// All bits set, cast through intptr_t to stay all ones at any pointer width; Windows file and find
// calls report failure with it rather than with null.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
// Numbered as on Windows; WAIT_FAILED shares its bits with INFINITE, one a result and the other a
// timeout argument.
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
// What GetExitCodeThread reports for a thread that has not yet returned, so a thread that returns
// 259 looks still running.
#define STILL_ACTIVE 259u
#define WAIT_FAILED 0xFFFFFFFFu

// Error codes (GetLastError).
#define ERROR_SUCCESS 0u
// Numbered as on Windows so HRESULT_FROM_WIN32 gives the familiar HRESULTs: ERROR_PATH_NOT_FOUND,
// 3, becomes 0x80070003.
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_DIRECTORY 267u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_TIMEOUT 1460u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

// File attributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
// Sets every bit, so test for it before testing single attribute flags.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

// CreateFileW.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
// Creation dispositions are plain values from 1 to 5, not bits, unlike the access and share
// constants above.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

// Folder enumeration.
#define FIND_FIRST_EX_LARGE_FETCH 0x00000002u

// Code pages.
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// One 64-bit value in two DWORD halves, joined as high << 32 | low; the halves keep the struct at
// 4-byte alignment as in the SDK.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Declared only, so code can name pointers to it but never create or read one.
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// The size is split as well: 5 GiB gives nFileSizeHigh 1 and nFileSizeLow 0x40000000.
typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

// cFileName holds the bare name of the entry found, not its path, in at most 259 units plus the
// terminator.
typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 } GET_FILEEX_INFO_LEVELS;
typedef enum _FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1 } FINDEX_INFO_LEVELS;
typedef enum _FINDEX_SEARCH_OPS { FindExSearchNameMatch = 0 } FINDEX_SEARCH_OPS;

// A pthread mutex in a struct; it must pass through InitializeCriticalSection before the first
// Enter and through DeleteCriticalSection after the last Leave.
typedef struct _CRITICAL_SECTION {
  pthread_mutex_t mutex;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef struct _CONDITION_VARIABLE {
  pthread_cond_t cond;
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;

// The DWORD a thread routine returns is its exit code, read back through GetExitCodeThread.
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

// Code-page conversion: CP_UTF8 only.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int textLength, LPWSTR wide,
                        int wideCapacity);
// For both conversions a length of -1 means the text runs to its terminating zero, and a capacity
// of 0 asks only for the needed size.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR text,
                        int textCapacity, LPCSTR defaultChar, LPBOOL usedDefaultChar);

// Errors, per thread.
DWORD GetLastError(void);
void SetLastError(DWORD error);

// Paths and files. The POSIX root is drive Z:.
DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
// Z:\tmp\a names /tmp/a; the native-path helpers refuse another drive or a UNC path with
// ERROR_PATH_NOT_FOUND.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information);
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID findData,
                        FINDEX_SEARCH_OPS searchOp, LPVOID searchFilter, DWORD flags);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE find);
BOOL DeleteFileW(LPCWSTR path);
BOOL CloseHandle(HANDLE handle);

// Threads and synchronisation.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
// Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED; a thread handle is signalled once its
// routine returns.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void InitializeConditionVariable(PCONDITION_VARIABLE condition);
// A timeout returns FALSE with ERROR_TIMEOUT; a wake-up may come without a matching Wake call, so
// waiters recheck their condition.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE condition, PCRITICAL_SECTION section,
                              DWORD milliseconds);
void WakeConditionVariable(PCONDITION_VARIABLE condition);
void WakeAllConditionVariable(PCONDITION_VARIABLE condition);

// Clocks.
ULONGLONG GetTickCount64(void);
__time64_t _time64(__time64_t* destination);

// The C run time's wide-character functions.
FILE* _wfopen(const wchar_t* path, const wchar_t* mode);
// Skips leading white space and an optional sign, stops at the first non-digit, and clamps with
// ERANGE: "12ab" gives 12, "99999999999" gives INT_MAX.
int _wtoi(const wchar_t* text);

#endif  // _WIN32
