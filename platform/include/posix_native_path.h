// The places where a third-party library or a POSIX call takes a path in its own native
// form use these helpers on POSIX hosts; on Windows the path is handed over unchanged.
#pragma once

#ifndef _WIN32
#include "win32.h"

// Turns a UTF-8 path in any form the file calls accept ("\\?\Z:\...", "Z:\...", or a
// plain POSIX path) into the POSIX path it names. Returns a malloc'd string, or null
// with the last-error code set (ERROR_PATH_NOT_FOUND for another drive or a UNC path).
char* PosixNativePathFromUtf8(const char* path);

// The same for a UTF-16 path; a lone surrogate U+DC80..U+DCFF stands for the byte
// 0x80..0xFF of a name that is not valid UTF-8. Any other unpaired surrogate names no POSIX
// file: null with ERROR_INVALID_NAME.
char* PosixNativePathFromWide(const WCHAR* path);

#endif
