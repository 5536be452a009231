// UTF-8 <-> UTF-16 conversion: the code-page calls (CP_UTF8 only) and the byte-preserving
// mapping of POSIX names and arguments.
#include <stdint.h>
#include <string.h>

#include "posix_internal.h"
#include "win32.h"

namespace {

void EncodeBmp(uint32_t unit, unsigned char* encoded) {
  encoded[0] = static_cast<unsigned char>(0xE0 | (unit >> 12));
  encoded[1] = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
  encoded[2] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
}

// Encodes the UTF-16 character at wide[*i] (a unit or a surrogate pair) as UTF-8 and
// advances *i past it. Returns the byte count, or 0 for an unpaired surrogate or a value
// above 0xFFFF, which are no UTF-16 text (then *i is left on that unit).
size_t EncodeUtf16At(const WCHAR* wide, size_t length, size_t* i, unsigned char* encoded) {
  const uint32_t unit = static_cast<uint32_t>(wide[*i]);
  if (unit < 0x80) {
    encoded[0] = static_cast<unsigned char>(unit);
    ++*i;
    return 1;
  }
  if (unit < 0x800) {
    encoded[0] = static_cast<unsigned char>(0xC0 | (unit >> 6));
    encoded[1] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
    ++*i;
    return 2;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF && *i + 1 < length) {
    const uint32_t next = static_cast<uint32_t>(wide[*i + 1]);
    if (next >= 0xDC00 && next <= 0xDFFF) {
      const uint32_t codePoint = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
      encoded[0] = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
      encoded[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
      encoded[2] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
      encoded[3] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
      *i += 2;
      return 4;
    }
  }
  if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0xFFFF) return 0;
  EncodeBmp(unit, encoded);
  ++*i;
  return 3;
}

// The checks that both code-page calls make first, with the errors Windows gives.
bool ConversionArgumentsValid(UINT codePage, DWORD flags, DWORD allowedFlags, const void* source,
                              int sourceLength, const void* target, int targetCapacity) {
  if (codePage != CP_UTF8 || source == nullptr || sourceLength == 0 || sourceLength < -1 ||
      targetCapacity < 0 || (targetCapacity > 0 && target == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if ((flags & ~allowedFlags) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return false;
  }
  return true;
}

// Stores a code point as one UTF-16 unit or a surrogate pair; returns the unit count.
size_t StoreUtf16(uint32_t codePoint, WCHAR* wide) {
  if (codePoint < 0x10000) {
    wide[0] = static_cast<WCHAR>(codePoint);
    return 1;
  }
  codePoint -= 0x10000;
  wide[0] = static_cast<WCHAR>(0xD800u + (codePoint >> 10));
  wide[1] = static_cast<WCHAR>(0xDC00u + (codePoint & 0x3FF));
  return 2;
}

}  // namespace

namespace posix_platform {

size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, uint32_t* codePoint,
                  size_t* invalidLength) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  // The second byte's range excludes overlong forms, encoded surrogates and values above
  // U+10FFFF, so the maximal ill-formed prefix stops at the byte that breaks the pattern.
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    *invalidLength = 1;
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (p + i >= end) {
      *invalidLength = i;
      return 0;
    }
    const unsigned char c = p[i];
    const unsigned char low = i == 1 ? secondLow : 0x80;
    const unsigned char high = i == 1 ? secondHigh : 0xBF;
    if (c < low || c > high) {
      *invalidLength = i;
      return 0;
    }
    value = (value << 6) | (c & 0x3F);
  }
  *codePoint = value;
  return length;
}

size_t BytesToWide(const char* bytes, size_t length, WCHAR* wide, size_t capacity) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* end = p + length;
  size_t units = 0;
  while (p < end) {
    uint32_t codePoint;
    size_t invalid;
    size_t used = DecodeUtf8(p, end, &codePoint, &invalid);
    if (used == 0) {
      // Only the first byte is escaped: the rest of an ill-formed prefix consists of
      // continuation bytes, which never start a sequence and so are escaped in turn.
      codePoint = 0xDC00u + *p;
      used = 1;
    }
    if (units + (codePoint >= 0x10000 ? 2 : 1) >= capacity) return SIZE_MAX;
    units += StoreUtf16(codePoint, wide + units);
    p += used;
  }
  if (capacity == 0) return SIZE_MAX;
  wide[units] = 0;
  return units;
}

size_t WideToBytes(const WCHAR* wide, size_t length, char* bytes, size_t capacity) {
  size_t count = 0;
  size_t i = 0;
  while (i < length) {
    unsigned char encoded[4];
    size_t n = EncodeUtf16At(wide, length, &i, encoded);
    if (n == 0) {
      const uint32_t unit = static_cast<uint32_t>(wide[i]);
      if (unit < 0xDC80 || unit > 0xDCFF) {
        SetLastError(ERROR_INVALID_NAME);
        return SIZE_MAX;
      }
      encoded[0] = static_cast<unsigned char>(unit - 0xDC00);
      n = 1;
      ++i;
    }
    if (bytes != nullptr) {
      if (count + n >= capacity) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return SIZE_MAX;
      }
      memcpy(bytes + count, encoded, n);
    }
    count += n;
  }
  if (bytes != nullptr) {
    if (count >= capacity) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return SIZE_MAX;
    }
    bytes[count] = 0;
  }
  return count;
}

}  // namespace posix_platform

using posix_platform::DecodeUtf8;

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int textLength, LPWSTR wide,
                        int wideCapacity) {
  if (!ConversionArgumentsValid(codePage, flags, MB_ERR_INVALID_CHARS, text, textLength, wide,
                                wideCapacity)) {
    return 0;
  }
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  // Length -1 converts the terminator as well and counts it.
  const size_t length = textLength == -1 ? strlen(text) + 1 : static_cast<size_t>(textLength);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  const size_t capacity = static_cast<size_t>(wideCapacity);
  size_t units = 0;
  while (p < end) {
    if (*p < 0x80) {
      if (wideCapacity != 0) {
        if (units >= capacity) {
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return 0;
        }
        wide[units] = *p;
      }
      ++units;
      ++p;
      continue;
    }
    uint32_t codePoint;
    size_t invalid;
    size_t used = DecodeUtf8(p, end, &codePoint, &invalid);
    if (used == 0) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      // One replacement character per maximal ill-formed prefix.
      codePoint = 0xFFFD;
      used = invalid;
    }
    const size_t needed = codePoint >= 0x10000 ? 2 : 1;
    if (wideCapacity != 0) {
      if (units + needed > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      StoreUtf16(codePoint, wide + units);
    }
    units += needed;
    p += used;
  }
  if (units > INT32_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<int>(units);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR text,
                        int textCapacity, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  // As on Windows, UTF-8 has no default character: both pointers must be null.
  if (defaultChar != nullptr || usedDefaultChar != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!ConversionArgumentsValid(codePage, flags, WC_ERR_INVALID_CHARS, wide, wideLength, text,
                                textCapacity)) {
    return 0;
  }
  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  const size_t length = wideLength == -1 ? wcslen(wide) + 1 : static_cast<size_t>(wideLength);
  const size_t capacity = static_cast<size_t>(textCapacity);
  size_t count = 0;
  size_t i = 0;
  while (i < length) {
    // Paths are mostly ASCII: copy such runs without the general encoder.
    if (static_cast<uint32_t>(wide[i]) < 0x80) {
      if (textCapacity != 0) {
        if (count >= capacity) {
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return 0;
        }
        text[count] = static_cast<char>(wide[i]);
      }
      ++count;
      ++i;
      continue;
    }
    unsigned char encoded[4];
    size_t n = EncodeUtf16At(wide, length, &i, encoded);
    if (n == 0) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      EncodeBmp(0xFFFD, encoded);
      n = 3;
      ++i;
    }
    if (textCapacity != 0) {
      if (count + n > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      memcpy(text + count, encoded, n);
    }
    count += n;
  }
  if (count > INT32_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<int>(count);
}
