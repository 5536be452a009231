// The two conversions between the program's UTF-8 and the UTF-16 that Windows takes.
#pragma once

#include "win32.h"

// UTF-16 to a new malloc'd UTF-8 string; null for text that is not valid UTF-16 or
// when memory is short.
char* WideToUtf8(const WCHAR* wide);

// UTF-8 path to a new malloc'd UTF-16 path in long-path form ("\\?\" + absolute path,
// or "\\?\UNC\" for a share); null for invalid UTF-8, a path the platform cannot make
// full, or no memory.
WCHAR* Utf8ToLongPath(const char* path);
