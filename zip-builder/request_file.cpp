#include "request_file.h"

#include <stdlib.h>
#include <string.h>

bool ReadRequestUint32(FILE* file, uint32_t* value) {
  unsigned char bytes[4];
  if (fread(bytes, 1, sizeof bytes, file) != sizeof bytes) {
    return false;
  }
  *value = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
  return true;
}

char* ReadRequestString(FILE* file) {
  uint32_t length;
  if (!ReadRequestUint32(file, &length)) {
    return nullptr;
  }
  // Refused before anything is allocated, so a hostile length costs nothing.
  if (length > REQUEST_STRING_LIMIT) {
    return nullptr;
  }
  char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) {
    return nullptr;
  }
  if (fread(text, 1, length, file) != length) {
    free(text);
    return nullptr;
  }
  text[length] = '\0';
  // The strings travel NUL-terminated from here on; an embedded NUL would cut them short.
  if (memchr(text, '\0', length) != nullptr) {
    free(text);
    return nullptr;
  }
  return text;
}
