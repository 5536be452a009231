// GetFullPathNameW and the mapping of Windows path forms onto POSIX paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "posix_native_path.h"
#include "temp_folder.h"
#include "win32.h"

namespace {

using platform_test::Widen;

// Asks for the size first with no buffer, which counts the terminator, then fills a buffer of
// exactly that size; a filled call returns the length without the terminator, so the two must
// differ by one. The error is read after the size query only, and SetLastError(0) makes a success
// leave zero. On failure it returns "<failed>", which no expected path equals, so a refusal shows
// up as a plain mismatch.
std::wstring FullPath(const wchar_t* path, DWORD* error) {
  SetLastError(0);
  const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
  *error = GetLastError();
  if (needed == 0) return L"<failed>";
  // The buffer holds the terminator slot too; resize(written) drops it.
  std::wstring result(needed, L'\0');
  const DWORD written = GetFullPathNameW(path, needed, result.data(), nullptr);
  EXPECT_EQ(needed - 1, written) << "size query and result disagree";
  result.resize(written);
  return result;
}

// The current directory as Windows sees it: "Z:" and the POSIX path with backslashes.
std::wstring CurrentFolder() {
  char cwd[4096];
  EXPECT_NE(nullptr, getcwd(cwd, sizeof cwd));
  std::wstring result = L"Z:" + Widen(cwd);
  for (wchar_t& c : result) {
    if (c == L'/') c = L'\\';
  }
  return result;
}

TEST(GetFullPathNameW, ResolvesEveryPathFormLexically) {
  const std::wstring cwd = CurrentFolder();
  // Slash-terminated form of the current folder, so that cases can append a name to it.
  const std::wstring in = cwd == L"Z:\\" ? cwd : cwd + L"\\";
  const std::wstring parent = [&] {
    const size_t slash = cwd.rfind(L'\\');
    return slash <= 2 ? std::wstring(L"Z:\\") : cwd.substr(0, slash + 1);
  }();
  struct Case {
    const wchar_t* path;
    std::wstring expected;
  };
  // Resolution is lexical. Slashes become backslashes, doubled separators merge, and "." and ".."
  // fold. Wildcards and a trailing separator are kept. "Z:rel" uses the current folder, while
  // "D:rel" lands at the root of D:. ".." stops at a drive root or at "\\server\share". "\\?\"
  // paths pass through untouched, and a lone low surrogate is copied as it is.
  const Case cases[] = {
      {L"docs/a.txt", in + L"docs\\a.txt"},
      {L"docs\\*", in + L"docs\\*"},
      {L"a//b", in + L"a\\b"},
      {L".", cwd},
      {L".\\", in},
      {L"dir\\", in + L"dir\\"},
      {L"a\\.\\b\\..\\c", in + L"a\\c"},
      {L"..\\b", parent + L"b"},
      {L"\\", L"Z:\\"},
      {L"/", L"Z:\\"},
      {L"\\a\\b", L"Z:\\a\\b"},
      {L"\\..\\..\\a", L"Z:\\a"},
      {L"Z:\\a\\.\\b\\..\\c", L"Z:\\a\\c"},
      {L"Z:rel", in + L"rel"},
      {L"z:", cwd},
      {L"C:\\a\\..\\b", L"C:\\b"},
      {L"C:\\..", L"C:\\"},
      {L"D:/data/x", L"D:\\data\\x"},
      {L"D:rel", L"D:\\rel"},
      {L"\\\\server\\share\\dir\\f", L"\\\\server\\share\\dir\\f"},
      {L"//server/share/dir/f", L"\\\\server\\share\\dir\\f"},
      {L"\\\\server\\share\\..\\..\\x", L"\\\\server\\share\\x"},
      {L"\\\\?\\C:\\a/b\\..", L"\\\\?\\C:\\a/b\\.."},
      {L"\\\\?\\Z:\\x", L"\\\\?\\Z:\\x"},
      {L"name\xDCFF", in + L"name\xDCFF"},
  };
  for (const Case& c : cases) {
    // All cases share one loop, so the trace names the input that failed.
    SCOPED_TRACE(testing::Message() << "path " << testing::PrintToString(std::wstring(c.path)));
    DWORD error;
    EXPECT_EQ(c.expected, FullPath(c.path, &error));
  }
}

TEST(GetFullPathNameW, BufferSizesFilePartAndRefusals) {
  WCHAR buffer[16];
  // Size query: characters with the terminator; one short of that is still a size query.
  EXPECT_EQ(11u, GetFullPathNameW(L"Z:\\a\\b.txt", 0, nullptr, nullptr));
  wmemset(buffer, L'#', 16);
  // A buffer of 10 is too small: the call answers the needed 11 and writes nothing, so buffer[0]
  // keeps its '#'.
  EXPECT_EQ(11u, GetFullPathNameW(L"Z:\\a\\b.txt", 10, buffer, nullptr));
  EXPECT_EQ(L'#', buffer[0]);
  LPWSTR filePart = nullptr;
  // An exact fit returns 10, without the terminator, and filePart points just past the last
  // backslash, at index 5 ("b.txt").
  EXPECT_EQ(10u, GetFullPathNameW(L"Z:\\a\\b.txt", 11, buffer, &filePart));
  EXPECT_STREQ(L"Z:\\a\\b.txt", buffer);
  EXPECT_EQ(buffer + 5, filePart);
  // With a trailing separator there is no final name, so filePart is set to null.
  EXPECT_EQ(5u, GetFullPathNameW(L"Z:\\a\\", 16, buffer, &filePart));
  EXPECT_EQ(nullptr, filePart);

  // An empty path and a null path fail with different errors, so each is checked on its own.
  SetLastError(0);
  EXPECT_EQ(0u, GetFullPathNameW(L"", 16, buffer, nullptr));
  EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
  SetLastError(0);
  EXPECT_EQ(0u, GetFullPathNameW(nullptr, 16, buffer, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// The folder name holds a byte that is never valid UTF-8 and a lead byte with nothing after it.
// Each must come back as U+DC00 plus the byte.
TEST(GetFullPathNameW, CurrentFolderWithBytesThatAreNotUtf8) {
  platform_test::TempFolder temp;
  ASSERT_TRUE(temp.ok());
  const std::string odd = temp / "odd\xFF\xC3";
  ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
  char saved[4096];
  ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
  ASSERT_EQ(0, chdir(odd.c_str()));
  DWORD error;
  // The result is taken inside the odd folder, and the old folder is restored before any
  // comparison, so a failed check cannot leave later tests in the wrong place.
  const std::wstring full = FullPath(L"x", &error);
  ASSERT_EQ(0, chdir(saved));
  std::wstring expected = L"Z:" + Widen(temp.path()) + L"/odd\xDCFF\xDCC3/x";
  for (wchar_t& c : expected) {
    if (c == L'/') c = L'\\';
  }
  EXPECT_EQ(expected, full);
}

struct NativeCase {
  const char* path;
  const char* native;  // null when the path must be refused with ERROR_PATH_NOT_FOUND
};

// Z: maps to the POSIX root, with or without "\\?\". A trailing separator is dropped, a bare "Z:"
// becomes ".", and UNC names become rooted paths. Any other drive, "\\?\" forms other than a
// rooted Z: path, and the empty path are refused.
const NativeCase kNativeCases[] = {
    {"\\\\?\\Z:\\a\\b", "/a/b"},
    {"\\\\?\\z:\\", "/"},
    {"\\\\?\\Z:", "/"},
    {"Z:\\a\\b\\", "/a/b"},
    {"Z:\\", "/"},
    {"Z:rel\\x", "rel/x"},
    {"Z:", "."},
    {"/a/b", "/a/b"},
    {"//a//b", "/a//b"},
    {"\\\\server\\share", "/server/share"},
    {"rel/x", "rel/x"},
    {"\\", "/"},
    {"a*b\\*", "a*b/*"},
    {"\\\\?\\Z:\\caf\xC3\xA9", "/caf\xC3\xA9"},
    {"C:\\x", nullptr},
    {"c:x", nullptr},
    {"\\\\?\\UNC\\server\\share\\x", nullptr},
    {"\\\\?\\C:\\x", nullptr},
    {"\\\\?\\Z:rel", nullptr},
    {"\\\\?\\Volume\\x", nullptr},
    {"", nullptr},
};

// Checks a mapping's result, `expected` or null with the error `refusal`, and frees it.
void ExpectNative(char* native, const char* expected, DWORD refusal) {
  // A null expectation means a refusal, so the result must be null and the error must be
  // `refusal`. free on null does nothing, so both branches can free.
  if (expected == nullptr) {
    EXPECT_EQ(nullptr, native);
    EXPECT_EQ(refusal, GetLastError());
  } else {
    EXPECT_STREQ(expected, native);
  }
  free(native);
}

TEST(PosixNativePath, FromUtf8MapsDriveZToTheRootAndRefusesOtherVolumes) {
  for (const NativeCase& c : kNativeCases) {
    SCOPED_TRACE(c.path);
    // Cleared so that an error left by an earlier case cannot pass the check.
    SetLastError(0);
    ExpectNative(PosixNativePathFromUtf8(c.path), c.native, ERROR_PATH_NOT_FOUND);
  }
}

TEST(PosixNativePath, FromWideAgreesWithUtf8AndRestoresEscapedBytes) {
  for (const NativeCase& c : kNativeCases) {
    SCOPED_TRACE(c.path);
    // The table's non-ASCII text is UTF-8, so widen it with the checked conversion.
    WCHAR wide[64];
    // MB_ERR_INVALID_CHARS turns the table's UTF-8, such as "é", into proper units. 64 units
    // covers the longest entry, and "" yields just its terminator.
    ASSERT_GT(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.path, -1, wide, 64), 0);
    SetLastError(0);
    ExpectNative(PosixNativePathFromWide(wide), c.native, ERROR_PATH_NOT_FOUND);
  }
  struct WideCase {
    const wchar_t* path;
    const char* native;  // null: refused with ERROR_INVALID_NAME
  };
  // Units DC80 to DCFF carry raw bytes back: DCFF becomes byte FF, and DCED DCB2 DC80 becomes ED
  // B2 80 byte by byte, even though that sequence is not valid UTF-8. A real pair becomes four
  // UTF-8 bytes. An unpaired high surrogate, a low one below DC80 (DC41) and one above DCFF (DE00)
  // are refused with ERROR_INVALID_NAME.
  const WideCase wideCases[] = {
      {L"Z:\\a\\\xDCFF\xDC80"
       L"b",
       "/a/\xFF\x80"
       "b"},
      {L"Z:\\\xD83D\xDE00", "/\xF0\x9F\x98\x80"},
      {L"Z:\\\xDCED\xDCB2\xDC80", "/\xED\xB2\x80"},
      {L"Z:\\\xD800x", nullptr},
      {L"Z:\\\xDC41", nullptr},
      {L"Z:\\\xDE00", nullptr},
  };
  for (const WideCase& c : wideCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    SetLastError(0);
    ExpectNative(PosixNativePathFromWide(c.path), c.native, ERROR_INVALID_NAME);
  }
}

}  // namespace
