// The two places where a third-party library takes a path in its own native form call
// one helper each on POSIX hosts; on Windows they hand the path over unchanged.
#pragma once

#ifndef _WIN32

// Turns a UTF-8 path in any form the file calls accept ("\\?\Z:\...", "Z:\...", or a
// plain POSIX path) into the POSIX path it names. Returns a malloc'd string, or null
// with the last-error code set (ERROR_PATH_NOT_FOUND for another drive or a UNC path).
char* PosixNativePathFromUtf8(const char* path);

#endif
