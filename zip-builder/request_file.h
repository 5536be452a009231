// The archive request file: magic, entry count, root folder name, then a source path
// and an entry name for each entry.
#pragma once

#include <stdio.h>

// One request string (big-endian 32-bit length, then the bytes) as a new NUL-terminated
// malloc'd string; null when it cannot be read or is refused.
char* ReadRequestString(FILE* file);
