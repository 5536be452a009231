// UTF-8 <-> UTF-16 conversion: strictness, replacement, sizes and buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32.h"

namespace {

// The error every refused strict conversion must leave.
constexpr DWORD kInvalid = ERROR_NO_UNICODE_TRANSLATION;

struct Utf8Case {
  const char* what;
  std::string bytes;
  // Empty when MB_ERR_INVALID_CHARS must refuse the text.
  std::vector<wchar_t> strict;
  // Without the flag: one U+FFFD per maximal ill-formed subsequence.
  std::vector<wchar_t> lax;
};

// Size query, then a fill of exactly that size. The error is read after the query. A failed query
// returns an empty vector, which is how `strict` spells a refusal.
std::vector<wchar_t> Convert(const std::string& bytes, DWORD flags, DWORD* error) {
  SetLastError(0);
  const int length = static_cast<int>(bytes.size());
  const int needed = MultiByteToWideChar(CP_UTF8, flags, bytes.data(), length, nullptr, 0);
  *error = GetLastError();
  if (needed == 0) return {};
  std::vector<wchar_t> wide(needed);
  EXPECT_EQ(needed, MultiByteToWideChar(CP_UTF8, flags, bytes.data(), length, wide.data(), needed));
  return wide;
}

TEST(MultiByteToWideChar, StrictAndReplacingDecodingOfEveryKindOfIllFormedInput) {
  const std::vector<wchar_t> f = {0xFFFD};
  // Each maximal ill-formed subpart gives one U+FFFD. C0 and C1 can never start a sequence, so "C0
  // 80" gives two. After E0 only A0..BF may follow, so "E0 80 AF" gives three. "E2 82" is one
  // cut-short prefix and gives one. In "F0 9F C3 A9" the prefix gives one U+FFFD and "é" decodes
  // normally. After ED only 80..9F may follow, so an encoded surrogate gives three.
  const std::vector<Utf8Case> cases = {
      {"ascii", "Az", {L'A', L'z'}, {L'A', L'z'}},
      {"two bytes", "\xC3\xA9", {0xE9}, {0xE9}},
      {"three bytes", "\xE2\x82\xAC", {0x20AC}, {0x20AC}},
      {"last before surrogates", "\xED\x9F\xBF", {0xD7FF}, {0xD7FF}},
      {"first after surrogates", "\xEE\x80\x80", {0xE000}, {0xE000}},
      {"U+FFFF", "\xEF\xBF\xBF", {0xFFFF}, {0xFFFF}},
      {"supplementary", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, {0xD83D, 0xDE00}},
      {"U+10000", "\xF0\x90\x80\x80", {0xD800, 0xDC00}, {0xD800, 0xDC00}},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, {0xDBFF, 0xDFFF}},
      {"embedded NUL with explicit length",
       std::string("a\0b", 3),
       {L'a', 0, L'b'},
       {L'a', 0, L'b'}},
      {"overlong NUL", "\xC0\x80", {}, {0xFFFD, 0xFFFD}},
      {"overlong two bytes", "\xC1\xBF", {}, {0xFFFD, 0xFFFD}},
      {"overlong three bytes", "\xE0\x80\xAF", {}, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"overlong three bytes, highest", "\xE0\x9F\xBF", {}, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"encoded high surrogate", "\xED\xA0\x80", {}, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"encoded low surrogate", "\xED\xBF\xBF", {}, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", {}, std::vector<wchar_t>(6, 0xFFFD)},
      {"stray continuation",
       "A\x80"
       "B",
       {},
       {L'A', 0xFFFD, L'B'}},
      {"stray continuation at the end", "A\xBF", {}, {L'A', 0xFFFD}},
      {"truncated two bytes", "\xC3", {}, f},
      {"truncated three bytes", "\xE2\x82", {}, f},
      {"truncated four bytes", "\xF0\x9F\x98", {}, f},
      {"truncated then ASCII",
       "\xE2\x82"
       "A",
       {},
       {0xFFFD, L'A'}},
      {"truncated then another lead", "\xF0\x9F\xC3\xA9", {}, {0xFFFD, 0xE9}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"lead F5", "\xF5\x80\x80\x80", {}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"byte FF", "\xFF", {}, f},
      {"byte FE", "a\xFE", {}, {L'a', 0xFFFD}},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD error;
    const std::vector<wchar_t> strict = Convert(c.bytes, MB_ERR_INVALID_CHARS, &error);
    EXPECT_EQ(c.strict, strict);
    // The error is checked only for refusals; a successful conversion's error is left unchecked.
    if (c.strict.empty()) {
      EXPECT_EQ(kInvalid, error);
    }
    EXPECT_EQ(c.lax, Convert(c.bytes, 0, &error));
  }
}

TEST(MultiByteToWideChar, TerminatedInputCountsItsTerminatorAndSizeQueryMatchesBuffer) {
  // The input is 1 + 2 + 4 bytes. With -1 it yields 1 + 1 + 2 units plus the terminator: 5.
  const char* text = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, é, U+1F600: 1 + 1 + 2 units
  EXPECT_EQ(5, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0));
  // Filled with 1 first, so the memcmp also proves that the terminator was written.
  wchar_t wide[5] = {1, 1, 1, 1, 1};
  ASSERT_EQ(5, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, 5));
  const wchar_t expected[5] = {L'a', 0xE9, 0xD83D, 0xDE00, 0};
  EXPECT_EQ(0, memcmp(expected, wide, sizeof wide));

  // The empty string is one unit: its terminator.
  EXPECT_EQ(1, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "", -1, nullptr, 0));

  // One unit short, and a surrogate pair that would be split by the end of the buffer.
  SetLastError(0);
  // Four units hold "a", "é" and the pair, but not the terminator, so the whole call fails.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, 4));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  SetLastError(0);
  // Explicit length, no terminator. "a" plus the pair needs 3 units, and 2 would split the pair,
  // so the call fails instead of returning a count.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", 5, wide, 2));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

  // The terminator is where a strict conversion of -1 input stops looking: what follows
  // it is not read.
  EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\0\xFF", -1, nullptr, 0));
}

// Length 0 is refused rather than giving an empty result; a code page other than CP_UTF8 is
// refused too.
TEST(MultiByteToWideChar, RefusesWhatItDoesNotSupport) {
  struct Case {
    const char* what;
    UINT codePage;
    DWORD flags;
    const char* text;
    int length;
    DWORD error;
  };
  const Case cases[] = {
      {"another code page", 1252, 0, "a", -1, ERROR_INVALID_PARAMETER},
      {"no text", CP_UTF8, 0, nullptr, -1, ERROR_INVALID_PARAMETER},
      {"zero length", CP_UTF8, 0, "a", 0, ERROR_INVALID_PARAMETER},
      {"negative length", CP_UTF8, 0, "a", -2, ERROR_INVALID_PARAMETER},
      {"unknown flag", CP_UTF8, 0x1, "a", -1, ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    // A null buffer with size 0 is only a size query, so each refusal comes from checking the
    // arguments.
    EXPECT_EQ(0, MultiByteToWideChar(c.codePage, c.flags, c.text, c.length, nullptr, 0));
    EXPECT_EQ(c.error, GetLastError());
  }
}

// `valid` means the strict result must equal `lax`; otherwise strict must fail and `lax` is the
// replacing output.
struct Utf16Case {
  const char* what;
  std::vector<wchar_t> units;
  bool valid;
  std::string lax;
};

std::string ConvertBack(const std::vector<wchar_t>& units, DWORD flags, DWORD* error) {
  SetLastError(0);
  const int length = static_cast<int>(units.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, flags, units.data(), length, nullptr, 0, nullptr, nullptr);
  *error = GetLastError();
  if (needed == 0) return {};
  std::string text(needed, '\0');
  EXPECT_EQ(needed, WideCharToMultiByte(CP_UTF8, flags, units.data(), length, text.data(), needed,
                                        nullptr, nullptr));
  return text;
}

TEST(WideCharToMultiByte, UnpairedSurrogatesAreRefusedOrReplaced) {
  // U+FFFD in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Each unpaired surrogate becomes one U+FFFD. In "two highs then a low" the first high stands
  // alone and the next two form a pair. 0x1F600 fits in one wchar_t here but is not a UTF-16 unit,
  // so it is replaced.
  const std::vector<Utf16Case> cases = {
      {"ascii and BMP", {L'A', 0xE9, 0x20AC, 0xFFFF}, true, "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {"surrogate pair", {0xD83D, 0xDE00}, true, "\xF0\x9F\x98\x80"},
      {"highest pair", {0xDBFF, 0xDFFF}, true, "\xF4\x8F\xBF\xBF"},
      {"lone high", {0xD800}, false, r},
      {"lone low", {0xDC00}, false, r},
      {"lone escape-range low", {L'a', 0xDC80}, false, "a" + r},
      {"high at the end", {L'a', 0xD83D}, false, "a" + r},
      {"high then ASCII", {0xD83D, L'a'}, false, r + "a"},
      {"pair in the wrong order", {0xDE00, 0xD83D}, false, r + r},
      {"two highs then a low", {0xD83D, 0xD83D, 0xDE00}, false, r + "\xF0\x9F\x98\x80"},
      {"not a UTF-16 unit", {L'a', static_cast<wchar_t>(0x1F600)}, false, "a" + r},
  };
  for (const Utf16Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD error;
    const std::string strict = ConvertBack(c.units, WC_ERR_INVALID_CHARS, &error);
    if (c.valid) {
      EXPECT_EQ(c.lax, strict);
    } else {
      EXPECT_EQ("", strict);
      EXPECT_EQ(kInvalid, error);
    }
    EXPECT_EQ(c.lax, ConvertBack(c.units, 0, &error));
  }
}

TEST(WideCharToMultiByte, SizeQueryBufferAndRefusals) {
  const wchar_t* text = L"a\x00E9\xD83D\xDE00";
  // "a", "é" and the pair take 1 + 2 + 4 bytes, plus the terminator: 8.
  EXPECT_EQ(8, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr,
                                   nullptr));
  char bytes[8];
  ASSERT_EQ(
      8, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, bytes, 8, nullptr, nullptr));
  EXPECT_EQ(0, memcmp("a\xC3\xA9\xF0\x9F\x98\x80", bytes, 8));

  SetLastError(0);
  // Seven bytes is one short of the terminator, so nothing is converted.
  EXPECT_EQ(
      0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, bytes, 7, nullptr, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(
      1, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, L"", -1, nullptr, 0, nullptr, nullptr));

  // UTF-8 has no default character.
  BOOL used = FALSE;
  SetLastError(0);
  // A default character and a used-default flag are both refused for CP_UTF8, even in a size
  // query.
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, L"a", -1, nullptr, 0, "?", nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, L"a", -1, nullptr, 0, nullptr, &used));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(1252, 0, L"a", -1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0x1, L"a", -1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
}

TEST(TextConversion, EveryScalarValueSurvivesTheRoundTrip) {
  // Catches an off-by-one at any range boundary of either direction.
  for (uint32_t codePoint = 1; codePoint <= 0x10FFFF; ++codePoint) {
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) continue;
    wchar_t wide[3] = {};
    if (codePoint >= 0x10000) {
      // For U+1F600, the offset 0xF600 gives 0xF600 >> 10 = 0x3D, so D83D, and 0xF600 & 0x3FF =
      // 0x200, so DE00.
      wide[0] = static_cast<wchar_t>(0xD800 + ((codePoint - 0x10000) >> 10));
      wide[1] = static_cast<wchar_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
    } else {
      wide[0] = static_cast<wchar_t>(codePoint);
    }
    // Five bytes hold the longest, four-byte form plus its terminator.
    char bytes[5];
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, bytes,
                                           sizeof bytes, nullptr, nullptr);
    // Expected: UTF-8 length (1, 2, 3 or 4 bytes by range) plus the terminator.
    ASSERT_EQ(codePoint < 0x80      ? 2
              : codePoint < 0x800   ? 3
              : codePoint < 0x10000 ? 4
                                    : 5,
              length)
        << std::hex << codePoint;
    wchar_t back[3] = {};
    // Decoding back must yield the same units plus the terminator: 2 or 3, which back[3] holds.
    ASSERT_EQ(static_cast<int>(wcslen(wide)) + 1,
              MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, back, 3))
        << std::hex << codePoint;
    ASSERT_EQ(0, wcscmp(wide, back)) << std::hex << codePoint;
  }
}

}  // namespace
