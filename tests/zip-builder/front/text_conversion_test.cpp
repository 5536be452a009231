#include "text_conversion.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};

// The host's current directory as the platform shows it: drive Z:, backslashes.
std::wstring CurrentDirectoryOnZ() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    ADD_FAILURE() << "getcwd failed";
    return L"";
  }
  std::wstring result = L"Z:";
  for (const char* c = cwd; *c != '\0'; ++c) {
    EXPECT_LT(static_cast<unsigned char>(*c), 0x80) << "these tests expect an ASCII cwd";
    result += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
  }
  return result;
}

std::wstring Parent(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

std::wstring LongPath(const char* path) {
  std::unique_ptr<WCHAR, FreeDeleter> result(Utf8ToLongPath(path));
  return result ? std::wstring(result.get()) : L"<null>";
}

TEST(Utf8ToLongPath, PutsPathsInLongForm) {
  const std::wstring cwd = CurrentDirectoryOnZ();
  const struct {
    const char* input;
    std::wstring expected;
  } cases[] = {
      {"docs/a.txt", L"\\\\?\\" + cwd + L"\\docs\\a.txt"},
      {"docs\\a.txt", L"\\\\?\\" + cwd + L"\\docs\\a.txt"},
      {"docs/*", L"\\\\?\\" + cwd + L"\\docs\\*"},
      {"../up.txt", L"\\\\?\\" + Parent(cwd) + L"\\up.txt"},
      {"docs/./../b", L"\\\\?\\" + cwd + L"\\b"},
      {"D:/data/x", L"\\\\?\\D:\\data\\x"},
      {"Z:\\a\\..\\b", L"\\\\?\\Z:\\b"},
      {"/", L"\\\\?\\Z:\\"},
      {"/tmp/x", L"\\\\?\\Z:\\tmp\\x"},
      // A share, recognised after the slashes are turned.
      {"//server/share/dir/f", L"\\\\?\\UNC\\server\\share\\dir\\f"},
      {"\\\\server\\share\\dir\\..\\g", L"\\\\?\\UNC\\server\\share\\g"},
      // Already extended-length: only the slashes change, nothing is resolved.
      {"\\\\?\\Z:\\a/b", L"\\\\?\\Z:\\a\\b"},
      {"//?/Z:/a/b", L"\\\\?\\Z:\\a\\b"},
      {"\\\\?\\Z:\\a\\..\\b", L"\\\\?\\Z:\\a\\..\\b"},
      {"\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80", L"\\\\?\\" + cwd + L"\\\x00E9t\x00E9\\\xD83D\xDE00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LongPath(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(Utf8ToLongPath, RefusesWhatCannotBeAPath) {
  const char* const cases[] = {
      "",  // the full-path query fails for an empty name
      "a\x80"
      "b",             // lone continuation byte
      "\xC0\xAF",      // overlong '/'
      "abc\xE2\x82",   // sequence cut short by the end
      "\xED\xA0\x80",  // encoded surrogate
  };
  for (const char* input : cases) {
    EXPECT_EQ(Utf8ToLongPath(input), nullptr) << "input bytes: " << testing::PrintToString(input);
  }
}

TEST(WideToUtf8, ConvertsValidTextAndRefusesUnpairedSurrogates) {
  const struct {
    const WCHAR* input;
    const char* expected;  // null: refused
  } cases[] = {
      {L"", ""},
      {L"plain", "plain"},
      {L"\x00E9\x20AC", "\xC3\xA9\xE2\x82\xAC"},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {L"a\xD800"
       L"b",
       nullptr},                   // high surrogate followed by a letter
      {L"a\xD800", nullptr},       // high surrogate at the end
      {L"\xDC80", nullptr},        // lone low surrogate, as a non-UTF-8 argument byte arrives
      {L"\xDE00\xD83D", nullptr},  // pair in the wrong order
  };
  for (const auto& c : cases) {
    std::unique_ptr<char, FreeDeleter> result(WideToUtf8(c.input));
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(result.get(), c.expected);
    }
  }
}

}  // namespace
