// Fuzzes the text conversions: the platform's MultiByteToWideChar and WideCharToMultiByte
// (CP_UTF8, strict and replacing), the byte-preserving mapping of POSIX names, and
// vemra-zip's WideToUtf8 and Utf8ToLongPath. Each is checked against the oracle below,
// written from the Unicode definition of well-formed UTF-8 (a table of byte ranges) and of
// UTF-16, and from the documented rules of the long-path form: same verdict on what is
// refused, same text, round trips back to the input, no write past the room given.
//
// The first input byte chooses what the rest is: UTF-8 bytes, 16-bit UTF-16 units, raw
// 32-bit wide characters, or a POSIX name.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix_internal.h"
#include "posix_native_path.h"
#include "text_conversion.h"
#include "win32.h"

namespace {

[[noreturn]] void Mismatch(const char* what) {
  fprintf(stderr, "conversion disagrees with the oracle: %s\n", what);
  abort();
}

void Expect(bool condition, const char* what) {
  if (!condition) Mismatch(what);
}

using Units = std::vector<uint32_t>;

// ---- Oracle ---------------------------------------------------------------------------

// Well-formed UTF-8 byte sequences (Unicode, Table 3-7): one row per lead-byte range, with
// the allowed range of each following byte.
struct Row {
  int length;
  uint8_t low[4];
  uint8_t high[4];
};
constexpr Row kWellFormed[] = {
    {1, {0x00}, {0x7F}},
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
};

// The sequence at text[at]: its length and code point when well formed; otherwise 0, with
// the length of the maximal subpart (the longest prefix that some row allows, at least 1).
size_t Sequence(const std::string& text, size_t at, uint32_t* codePoint, size_t* subpart) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + at;
  const size_t available = text.size() - at;
  *subpart = 1;
  for (const Row& row : kWellFormed) {
    if (p[0] < row.low[0] || p[0] > row.high[0]) continue;
    size_t matched = 1;
    while (matched < static_cast<size_t>(row.length) && matched < available &&
           p[matched] >= row.low[matched] && p[matched] <= row.high[matched]) {
      ++matched;
    }
    if (matched < static_cast<size_t>(row.length)) {
      *subpart = matched;
      return 0;
    }
    static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t value = p[0] & kLeadMask[row.length];
    for (int i = 1; i < row.length; ++i) value = value << 6 | (p[i] & 0x3F);
    *codePoint = value;
    return matched;
  }
  return 0;
}

void AppendUtf16(uint32_t codePoint, Units* units) {
  if (codePoint < 0x10000) {
    units->push_back(codePoint);
  } else {
    units->push_back(0xD800 + ((codePoint - 0x10000) >> 10));
    units->push_back(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
  }
}

// UTF-8 to UTF-16. Strict: false for text that is not well formed. Otherwise each maximal
// subpart becomes U+FFFD.
bool DecodeUtf8(const std::string& text, bool strict, Units* units) {
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint;
    size_t subpart;
    const size_t used = Sequence(text, at, &codePoint, &subpart);
    if (used == 0) {
      if (strict) return false;
      units->push_back(0xFFFD);
      at += subpart;
    } else {
      AppendUtf16(codePoint, units);
      at += used;
    }
  }
  return true;
}

void AppendUtf8(uint32_t codePoint, std::string* text) {
  if (codePoint < 0x80) {
    text->push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    text->push_back(static_cast<char>(0xC0 | codePoint >> 6));
    text->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    text->push_back(static_cast<char>(0xE0 | codePoint >> 12));
    text->push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
    text->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    text->push_back(static_cast<char>(0xF0 | codePoint >> 18));
    text->push_back(static_cast<char>(0x80 | (codePoint >> 12 & 0x3F)));
    text->push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
    text->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

bool IsHigh(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 to UTF-8. A value above 0xFFFF is no UTF-16 unit. Strict: false for an unpaired
// surrogate or such a value; otherwise each becomes U+FFFD.
bool EncodeUtf8(const Units& units, bool strict, std::string* text) {
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t unit = units[i];
    if (IsHigh(unit) && i + 1 < units.size() && IsLow(units[i + 1])) {
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00), text);
      ++i;
    } else if (IsHigh(unit) || IsLow(unit) || unit > 0xFFFF) {
      if (strict) return false;
      AppendUtf8(0xFFFD, text);
    } else {
      AppendUtf8(unit, text);
    }
  }
  return true;
}

// The byte-preserving mapping of POSIX names: well-formed sequences as they are, every other
// byte b as the lone surrogate U+DC00 + b.
Units NameToUnits(const std::string& name) {
  Units units;
  for (size_t at = 0; at < name.size();) {
    uint32_t codePoint;
    size_t subpart;
    const size_t used = Sequence(name, at, &codePoint, &subpart);
    if (used == 0) {
      units.push_back(0xDC00 + static_cast<uint8_t>(name[at]));
      ++at;
    } else {
      AppendUtf16(codePoint, &units);
      at += used;
    }
  }
  return units;
}

// ---- Helpers --------------------------------------------------------------------------

std::vector<WCHAR> ToWide(const Units& units, bool terminate) {
  std::vector<WCHAR> wide;
  for (uint32_t unit : units) wide.push_back(static_cast<WCHAR>(unit));
  if (terminate) wide.push_back(0);
  return wide;
}

Units FromWide(const WCHAR* wide, size_t count) {
  Units units;
  for (size_t i = 0; i < count; ++i) units.push_back(static_cast<uint32_t>(wide[i]));
  return units;
}

std::string CutAtNul(const uint8_t* data, size_t size) {
  const auto* end = static_cast<const uint8_t*>(memchr(data, 0, size));
  return std::string(reinterpret_cast<const char*>(data), end == nullptr ? size : end - data);
}

// MultiByteToWideChar over `text` (length -1 when `terminated`), against the oracle; the
// converted units (terminator included when `terminated`), or false when refused.
bool CheckToWide(const std::string& text, bool terminated, bool strict, Units* converted) {
  const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
  const int length = terminated ? -1 : static_cast<int>(text.size());
  Units wanted;
  const bool valid = DecodeUtf8(text, strict, &wanted);
  if (terminated) wanted.push_back(0);
  if (!terminated && text.empty()) {
    // A length of 0 is an invalid parameter on Windows.
    Expect(MultiByteToWideChar(CP_UTF8, flags, text.data(), 0, nullptr, 0) == 0,
           "empty explicit-length text accepted");
    return false;
  }
  const int needed = MultiByteToWideChar(CP_UTF8, flags, text.c_str(), length, nullptr, 0);
  if (!valid) {
    Expect(needed == 0, "ill-formed UTF-8 accepted");
    Expect(GetLastError() == ERROR_NO_UNICODE_TRANSLATION, "ill-formed UTF-8: error code");
    return false;
  }
  Expect(needed > 0 && static_cast<size_t>(needed) == wanted.size(), "UTF-16 length");
  // Exactly the room needed, on the heap, so that one unit more is a reported overflow.
  auto* wide = static_cast<WCHAR*>(malloc(static_cast<size_t>(needed) * sizeof(WCHAR)));
  Expect(MultiByteToWideChar(CP_UTF8, flags, text.c_str(), length, wide, needed) == needed,
         "conversion into the room it asked for");
  *converted = FromWide(wide, static_cast<size_t>(needed));
  Expect(*converted == wanted, "UTF-16 text");
  // (A room of 0 is the size query.)
  Expect(needed == 1 ||
             (MultiByteToWideChar(CP_UTF8, flags, text.c_str(), length, wide, needed - 1) == 0 &&
              GetLastError() == ERROR_INSUFFICIENT_BUFFER),
         "conversion into too little room");
  free(wide);
  return true;
}

// WideCharToMultiByte, the same way.
bool CheckToUtf8(const Units& units, bool terminated, bool strict, std::string* converted) {
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  std::string wanted;
  const bool valid = EncodeUtf8(units, strict, &wanted);
  if (terminated) wanted.push_back('\0');
  const std::vector<WCHAR> wide = ToWide(units, terminated);
  const int length = terminated ? -1 : static_cast<int>(units.size());
  if (!terminated && units.empty()) return false;
  const int needed =
      WideCharToMultiByte(CP_UTF8, flags, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (!valid) {
    Expect(needed == 0, "ill-formed UTF-16 accepted");
    Expect(GetLastError() == ERROR_NO_UNICODE_TRANSLATION, "ill-formed UTF-16: error code");
    return false;
  }
  Expect(needed > 0 && static_cast<size_t>(needed) == wanted.size(), "UTF-8 length");
  auto* text = static_cast<char*>(malloc(static_cast<size_t>(needed)));
  Expect(WideCharToMultiByte(CP_UTF8, flags, wide.data(), length, text, needed, nullptr, nullptr) ==
             needed,
         "conversion into the room it asked for");
  converted->assign(text, static_cast<size_t>(needed));
  Expect(*converted == wanted, "UTF-8 text");
  Expect(needed == 1 || (WideCharToMultiByte(CP_UTF8, flags, wide.data(), length, text, needed - 1,
                                             nullptr, nullptr) == 0 &&
                         GetLastError() == ERROR_INSUFFICIENT_BUFFER),
         "conversion into too little room");
  free(text);
  return true;
}

// ---- The long-path form ---------------------------------------------------------------

std::u32string U32(const Units& units) { return std::u32string(units.begin(), units.end()); }

std::u32string U32(const char* ascii) {
  std::u32string text;
  for (const char* p = ascii; *p != 0; ++p) text.push_back(static_cast<unsigned char>(*p));
  return text;
}

bool StartsWith(const std::u32string& text, const std::u32string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// What the long-path form of a path with turned slashes must be, by the documented rules:
// made absolute against the current directory (drive Z:), "." and ".." resolved lexically
// (never above the root), empty components dropped, a trailing separator kept. Shares keep
// their own form, which is only checked for its prefix. The components of a Z: result go
// to `components` for the native-path check.
bool ExpectedLongPath(const std::u32string& turned, std::u32string* result,
                      std::vector<std::u32string>* components, bool* onZ) {
  *onZ = false;
  if (StartsWith(turned, U"\\\\?\\")) {
    *result = turned;
    return true;
  }
  if (StartsWith(turned, U"\\\\")) return false;
  std::u32string drive = U"Z";
  size_t at = 0;
  bool fromCurrent = true;
  if (turned.size() >= 2 && IsLetter(turned[0]) && turned[1] == U':') {
    at = 2;
    // A drive-relative path on another drive starts at that drive's root, the process
    // having no current directory there.
    fromCurrent =
        !(at < turned.size() && turned[at] == U'\\') && (turned[0] == U'Z' || turned[0] == U'z');
    if (!fromCurrent) drive = std::u32string(1, turned[0]);
  } else if (turned[0] == U'\\') {
    fromCurrent = false;
  }
  std::vector<std::u32string> parts;
  auto add = [&parts](const std::u32string& path) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(U'\\', start);
      if (end == std::u32string::npos) end = path.size();
      const std::u32string part = path.substr(start, end - start);
      if (part == U"..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != U".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
  };
  if (fromCurrent) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) abort();
    std::u32string current = U32(cwd);
    for (char32_t& c : current) {
      if (c == U'/') c = U'\\';
    }
    add(current);
  }
  add(turned.substr(at));
  *result = U"\\\\?\\" + drive + U":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    *result += (i > 0 ? U"\\" : U"") + parts[i];
  }
  if (turned.back() == U'\\' && result->back() != U'\\') *result += U'\\';
  *components = parts;
  *onZ = drive == U"Z" || drive == U"z";
  return true;
}

void CheckLongPath(const std::string& path) {
  Units units;
  const bool valid = DecodeUtf8(path, true, &units);
  WCHAR* longPath = Utf8ToLongPath(path.c_str());
  if (!valid || path.empty()) {
    Expect(longPath == nullptr, "long path of ill-formed or empty text");
    return;
  }
  Expect(longPath != nullptr, "no long path for a well-formed path");
  size_t length = 0;
  while (longPath[length] != 0) ++length;
  const std::u32string got = U32(FromWide(longPath, length));
  std::u32string turned = U32(units);
  for (char32_t& c : turned) {
    if (c == U'/') c = U'\\';
  }
  Expect(got.find(U'/') == std::u32string::npos, "slash in a long path");
  std::u32string wanted;
  std::vector<std::u32string> components;
  bool onZ = false;
  if (ExpectedLongPath(turned, &wanted, &components, &onZ)) {
    Expect(got == wanted, "long path");
  } else {
    Expect(StartsWith(got, U"\\\\?\\UNC\\"), "long path of a share");
  }

  // Back to UTF-8, as the archive builder hands the output path to the ZIP library.
  char* back = WideToUtf8(longPath);
  Expect(back != nullptr, "long path not convertible back");
  std::string backWanted;
  Expect(EncodeUtf8(FromWide(longPath, length), true, &backWanted) && backWanted == back,
         "long path back in UTF-8");
  free(back);

  // A long path on Z: names the POSIX path of its components.
  char* native = PosixNativePathFromWide(longPath);
  if (onZ && !StartsWith(turned, U"\\\\?\\")) {
    Expect(native != nullptr, "no native path for a path on Z:");
    std::string nativeWanted = components.empty() ? "/" : "";
    for (const std::u32string& part : components) {
      std::string utf8;
      Units partUnits(part.begin(), part.end());
      if (!EncodeUtf8(partUnits, true, &utf8)) Mismatch("component not UTF-16");
      nativeWanted += "/" + utf8;
    }
    Expect(nativeWanted == native, "native path of a long path");
  } else if (!onZ && !StartsWith(turned, U"\\\\")) {
    Expect(native == nullptr && GetLastError() == ERROR_PATH_NOT_FOUND,
           "native path of another drive");
  }
  free(native);
  free(longPath);
}

// ---- The four kinds of input ----------------------------------------------------------

void FuzzUtf8(const uint8_t* data, size_t size) {
  const std::string terminated = CutAtNul(data, size);
  const std::string counted(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    Units units;
    if (CheckToWide(terminated, true, strict, &units)) {
      // Every UTF-16 text that came from UTF-8 is well formed and goes back to exactly
      // that UTF-8.
      units.pop_back();
      std::string back;
      Expect(CheckToUtf8(units, true, true, &back), "converted text refused on the way back");
      if (strict) Expect(back == terminated + '\0', "round trip from UTF-8");
    }
    Units countedUnits;
    CheckToWide(counted, false, strict, &countedUnits);
  }
  Units units;
  if (DecodeUtf8(terminated, true, &units)) {
    const std::vector<WCHAR> wide = ToWide(units, true);
    char* text = WideToUtf8(wide.data());
    Expect(text != nullptr && terminated == text, "WideToUtf8 round trip");
    free(text);
  }
  CheckLongPath(terminated);
}

void FuzzUnits(const Units& all) {
  Units terminated;
  for (uint32_t unit : all) {
    if (unit == 0) break;
    terminated.push_back(unit);
  }
  for (bool strict : {true, false}) {
    std::string text;
    if (CheckToUtf8(terminated, true, strict, &text)) {
      Units back;
      Expect(CheckToWide(text.substr(0, text.size() - 1), true, true, &back),
             "converted text refused on the way back");
      Units wanted = terminated;
      wanted.push_back(0);
      if (strict) Expect(back == wanted, "round trip from UTF-16");
    }
    std::string counted;
    CheckToUtf8(all, false, strict, &counted);
  }
  const std::vector<WCHAR> wide = ToWide(terminated, true);
  char* text = WideToUtf8(wide.data());
  std::string wanted;
  if (EncodeUtf8(terminated, true, &wanted)) {
    Expect(text != nullptr && wanted == text, "WideToUtf8");
  } else {
    Expect(text == nullptr, "WideToUtf8 of ill-formed UTF-16");
  }
  free(text);
}

void FuzzName(const uint8_t* data, size_t size) {
  const std::string name = CutAtNul(data, size);
  const Units wanted = NameToUnits(name);
  std::vector<WCHAR> wide(name.size() + 1);
  const size_t units =
      posix_platform::BytesToWide(name.data(), name.size(), wide.data(), wide.size());
  Expect(units != SIZE_MAX && FromWide(wide.data(), units) == wanted && wide[units] == 0,
         "name mapped to UTF-16");
  std::vector<char> bytes(name.size() + 1);
  const size_t count = posix_platform::WideToBytes(wide.data(), units, bytes.data(), bytes.size());
  Expect(count == name.size() && memcmp(bytes.data(), name.data(), count) == 0 && bytes[count] == 0,
         "name mapped back to its bytes");
  // Too little room is refused, never overrun.
  if (!name.empty()) {
    std::vector<char> short_(name.size());
    Expect(
        posix_platform::WideToBytes(wide.data(), units, short_.data(), short_.size()) == SIZE_MAX,
        "name mapped into too little room");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 4;
  ++data;
  --size;
  switch (kind) {
    case 0:
      FuzzUtf8(data, size);
      break;
    case 1: {
      Units units;
      for (size_t i = 0; i + 1 < size; i += 2) units.push_back(data[i] | data[i + 1] << 8);
      FuzzUnits(units);
      break;
    }
    case 2: {
      Units units;
      for (size_t i = 0; i + 3 < size; i += 4) {
        units.push_back(static_cast<uint32_t>(data[i] | data[i + 1] << 8 | data[i + 2] << 16) |
                        static_cast<uint32_t>(data[i + 3]) << 24);
      }
      FuzzUnits(units);
      break;
    }
    case 3:
      FuzzName(data, size);
      break;
  }
  return 0;
}
