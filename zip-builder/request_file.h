// The archive request file: magic, entry count, root folder name, then a source path
// and an entry name for each entry.
#pragma once

#include <stdint.h>
#include <stdio.h>

constexpr uint32_t REQUEST_STRING_LIMIT = 1048576;

// One unsigned 32-bit big-endian field; false when the file ends before its 4 bytes.
bool ReadRequestUint32(FILE* file, uint32_t* value);

// One request string (big-endian 32-bit length, then the bytes) as a new NUL-terminated
// malloc'd string; null when it cannot be read or is refused.
char* ReadRequestString(FILE* file);
