/*
 * Converts between UTF-8 and UTF-16 with the Windows conversion calls, and each result is a new
 * malloc'd buffer the caller frees. Utf8ToLongPath converts the path, turns '/' into '\', makes it
 * absolute with GetFullPathNameW, then adds the extended-length prefix.
 */
#include "text_conversion.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

// "\\?\" and "\\?\UNC\": the extended-length prefixes that lift the MAX_PATH limit.
constexpr WCHAR kLongPrefix[] = L"\\\\?\\";
// These lengths leave out the terminating null, so wmemcpy copies only the prefix characters.
constexpr size_t kLongPrefixLength = 4;
constexpr WCHAR kUncPrefix[] = L"\\\\?\\UNC\\";
constexpr size_t kUncPrefixLength = 8;

}  // namespace

char* WideToUtf8(const WCHAR* wide) {
  // With a length of -1 the returned size counts the terminating null, so the buffer also holds
  // the terminator.
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size == 0) {
    return nullptr;
  }
  char* text = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (text == nullptr) {
    return nullptr;
  }
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text, size, nullptr, nullptr);
  return text;
}

WCHAR* Utf8ToLongPath(const char* path) {
  // This count includes the terminating null.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (units == 0) {
    return nullptr;
  }
  WCHAR* wide = static_cast<WCHAR*>(malloc(static_cast<size_t>(units) * sizeof(WCHAR)));
  if (wide == nullptr) {
    return nullptr;
  }
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, units);
  for (WCHAR* c = wide; *c != L'\0'; ++c) {
    if (*c == L'/') {
      *c = L'\\';
    }
  }
  // Already extended-length: Windows takes it verbatim, so it must not be resolved again.
  if (wcsncmp(wide, kLongPrefix, kLongPrefixLength) == 0) {
    return wide;
  }

  // Given no buffer, the call returns the size it needs, terminator included.
  const DWORD fullSize = GetFullPathNameW(wide, 0, nullptr, nullptr);
  if (fullSize == 0) {
    free(wide);
    return nullptr;
  }
  WCHAR* full = static_cast<WCHAR*>(malloc(static_cast<size_t>(fullSize) * sizeof(WCHAR)));
  if (full == nullptr) {
    free(wide);
    return nullptr;
  }
  const DWORD fullLength = GetFullPathNameW(wide, fullSize, full, nullptr);
  free(wide);
  // A length that does not fit means the buffer was not filled; never read past it.
  if (fullLength == 0 || fullLength >= fullSize) {
    free(full);
    return nullptr;
  }

  // This leaves room for the longer UNC prefix plus the null, so the plain prefix always fits.
  const size_t resultUnits = static_cast<size_t>(fullLength) + kUncPrefixLength + 1;
  WCHAR* result = static_cast<WCHAR*>(malloc(resultUnits * sizeof(WCHAR)));
  if (result == nullptr) {
    free(full);
    return nullptr;
  }
  if (full[0] == L'\\' && full[1] == L'\\') {
    // A share: "\\server\share\..." becomes "\\?\UNC\server\share\...".
    wmemcpy(result, kUncPrefix, kUncPrefixLength);
    // For "\\srv\sh" (length 7), the leading two backslashes are skipped and "srv\sh" plus its
    // null follows the 8-unit prefix.
    wmemcpy(result + kUncPrefixLength, full + 2, fullLength - 2 + 1);
  } else {
    wmemcpy(result, kLongPrefix, kLongPrefixLength);
    wmemcpy(result + kLongPrefixLength, full, fullLength + 1);
  }
  free(full);
  return result;
}
