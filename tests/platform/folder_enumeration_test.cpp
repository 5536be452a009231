// Folder enumeration against the real file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "temp_folder.h"
#include "win32.h"

namespace {

using platform_test::TempFolder;
using platform_test::Ticks;
using platform_test::Widen;
using platform_test::WriteFile;

// The outcome of one whole enumeration. Entries are keyed by name, so the order of delivery does
// not matter and a repeated name can be caught.
struct Listing {
  // List has already closed the handle before it returns, so this is only compared with
  // INVALID_HANDLE_VALUE.
  HANDLE firstResult = INVALID_HANDLE_VALUE;
  DWORD error = 0;  // of the call that failed: FindFirstFileExW, or the last FindNextFileW
  std::map<std::wstring, WIN32_FIND_DATAW> entries;
};

// Runs FindFirstFileExW and then FindNextFileW until a call fails, collecting every entry. If the
// first call fails, the listing has no entries and carries that call's code. FindClose is called
// only when a handle was returned.
Listing List(const std::wstring& pattern) {
  Listing listing;
  WIN32_FIND_DATAW data;
  SetLastError(0);
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  listing.firstResult = find;
  if (find == INVALID_HANDLE_VALUE) {
    listing.error = GetLastError();
    return listing;
  }
  do {
    // emplace returns false as its second value when the name is already in the map, which means
    // the name was delivered twice.
    EXPECT_TRUE(listing.entries.emplace(data.cFileName, data).second)
        << "delivered twice: " << testing::PrintToString(std::wstring(data.cFileName));
    // Clearing the code before each FindNextFileW means the saved code belongs to the call that
    // ended the loop. A complete listing ends with ERROR_NO_MORE_FILES.
    SetLastError(0);
  } while (FindNextFileW(find, &data));
  listing.error = GetLastError();
  EXPECT_TRUE(FindClose(find));
  return listing;
}

TEST(FindFirstFileExW, EmptyFolderGivesDotAndDotDotThenNoMoreFiles) {
  TempFolder temp;
  ASSERT_TRUE(temp.ok());
  ASSERT_EQ(0, mkdir((temp / "empty").c_str(), 0755));
  for (const std::wstring& pattern :
       {temp.LongPath("empty\\*"), Widen(temp / "empty/*"), Widen("Z:" + (temp / "empty\\*.*"))}) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    const Listing listing = List(pattern);
    ASSERT_NE(INVALID_HANDLE_VALUE, listing.firstResult);
    EXPECT_EQ(ERROR_NO_MORE_FILES, listing.error);
    // An empty folder yields exactly the two dot entries.
    ASSERT_EQ(2u, listing.entries.size());
    for (const wchar_t* name : {L".", L".."}) {
      ASSERT_EQ(1u, listing.entries.count(name));
      // Folders, and not hidden although their names begin with a dot.
      EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, listing.entries.at(name).dwFileAttributes);
    }
  }
}

TEST(FindFirstFileExW, EntriesCarryTheirOwnMetadataWithoutFollowingLinks) {
  TempFolder temp;
  ASSERT_TRUE(temp.ok());
  ASSERT_EQ(0, mkdir((temp / "tree").c_str(), 0755));
  // At 70000 bytes the size needs more than 16 bits but still fits in nFileSizeLow, so the high
  // half must be 0.
  ASSERT_TRUE(WriteFile(temp / "tree/data.bin", std::string(70000, 'd')));
  ASSERT_TRUE(WriteFile(temp / "tree/.hidden", "h"));
  // The leading dot makes the file hidden, and mode 0400 makes it read-only, so both attributes
  // are combined with ARCHIVE.
  ASSERT_EQ(0, chmod((temp / "tree/.hidden").c_str(), 0400));
  ASSERT_EQ(0, mkdir((temp / "tree/sub").c_str(), 0755));
  ASSERT_EQ(0, symlink("data.bin", (temp / "tree/file-link").c_str()));
  ASSERT_EQ(0, symlink("sub", (temp / "tree/folder-link").c_str()));
  ASSERT_EQ(0, mkfifo((temp / "tree/fifo").c_str(), 0644));
  const struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  // This is the same instant as in the file calls tests, so it gives the same FILETIME that is
  // checked at the end of this test.
  ASSERT_EQ(0, utimensat(AT_FDCWD, (temp / "tree/data.bin").c_str(), times, 0));

  const Listing listing = List(temp.LongPath("tree\\*"));
  ASSERT_NE(INVALID_HANDLE_VALUE, listing.firstResult);
  EXPECT_EQ(ERROR_NO_MORE_FILES, listing.error);
  // Links are reported as reparse points without ARCHIVE. The folder link also carries DIRECTORY,
  // so deciding that is the only thing that looks past the link.
  const std::map<std::wstring, DWORD> expected = {
      {L".", FILE_ATTRIBUTE_DIRECTORY},
      {L"..", FILE_ATTRIBUTE_DIRECTORY},
      {L"data.bin", FILE_ATTRIBUTE_ARCHIVE},
      {L".hidden", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
      {L"sub", FILE_ATTRIBUTE_DIRECTORY},
      {L"file-link", FILE_ATTRIBUTE_REPARSE_POINT},
      {L"folder-link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {L"fifo", FILE_ATTRIBUTE_REPARSE_POINT},
  };
  ASSERT_EQ(expected.size(), listing.entries.size());
  for (const auto& [name, attributes] : expected) {
    SCOPED_TRACE(testing::PrintToString(name));
    ASSERT_EQ(1u, listing.entries.count(name));
    EXPECT_EQ(attributes, listing.entries.at(name).dwFileAttributes);
  }
  const WIN32_FIND_DATAW& data = listing.entries.at(L"data.bin");
  EXPECT_EQ(0u, data.nFileSizeHigh);
  EXPECT_EQ(70000u, data.nFileSizeLow);
  EXPECT_EQ(126444736001234567ull, Ticks(data.ftLastWriteTime));
}

TEST(FindFirstFileExW, NameThatIsNotUtf8ComesBackWithLoneSurrogatesAndStillOpens) {
  TempFolder temp;
  ASSERT_TRUE(temp.ok());
  ASSERT_EQ(0, mkdir((temp / "names").c_str(), 0755));
  // A Latin-1 "é" and a stray continuation byte between valid text.
  const std::string name = "caf\xE9-\x80-\xC3\xA9";
  ASSERT_TRUE(WriteFile(temp / "names" + "/" + name, "odd name"));

  const Listing listing = List(temp.LongPath("names\\*"));
  // Each invalid byte becomes 0xDC00 plus the byte (E9 becomes DCE9 and 80 becomes DC80), while
  // the valid C3 A9 sequence decodes to U+00E9.
  const std::wstring expected = L"caf\xDCE9-\xDC80-\x00E9";
  ASSERT_EQ(1u, listing.entries.count(expected));
  // The scanner's strict conversion refuses it, as Windows would refuse an unpaired
  // surrogate in a name.
  SetLastError(0);
  // With a length of -1 the terminator is counted too. The call returns 0 when the text cannot be
  // converted.
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, expected.c_str(), -1, nullptr, 0,
                                   nullptr, nullptr));
  EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());

  // The same text names the file again in every file call.
  const std::wstring path = temp.LongPath("names\\") + expected;
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes));
  // "odd name" is 8 bytes.
  EXPECT_EQ(8u, attributes.nFileSizeLow);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  char buffer[16];
  DWORD count = 0;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ("odd name", std::string(buffer, count));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(DeleteFileW(path.c_str()));
  EXPECT_NE(0, access((temp / "names" + "/" + name).c_str(), F_OK));
}

TEST(FindFirstFileExW, RefusalsAndTheirCodes) {
  TempFolder temp;
  ASSERT_TRUE(temp.ok());
  ASSERT_TRUE(WriteFile(temp / "file", "x"));
  ASSERT_EQ(0, mkdir((temp / "folder").c_str(), 0755));
  ASSERT_EQ(0, symlink("folder", (temp / "link").c_str()));
  struct Case {
    std::wstring pattern;
    DWORD error;
  };
  const Case cases[] = {
      {temp.LongPath("missing\\*"), ERROR_PATH_NOT_FOUND},
      {temp.LongPath("missing\\deeper\\*"), ERROR_PATH_NOT_FOUND},
      {temp.LongPath("file\\*"), ERROR_PATH_NOT_FOUND},
      // A link in place of the folder is not walked into.
      {temp.LongPath("link\\*"), ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\C:\\*", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\UNC\\server\\share\\*", ERROR_PATH_NOT_FOUND},
      {temp.LongPath("folder\\*.txt"), ERROR_INVALID_PARAMETER},
      {temp.LongPath("folder"), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pattern));
    const Listing listing = List(c.pattern);
    EXPECT_EQ(INVALID_HANDLE_VALUE, listing.firstResult);
    EXPECT_EQ(c.error, listing.error);
  }
  SetLastError(0);
  // Closing INVALID_HANDLE_VALUE fails with an invalid-handle code.
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(FindFirstFileExW, EntriesRemovedDuringTheEnumerationArePassedOver) {
  TempFolder temp;
  ASSERT_TRUE(temp.ok());
  ASSERT_EQ(0, mkdir((temp / "shrinking").c_str(), 0755));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(WriteFile(temp / "shrinking/f" + std::to_string(i), ""));
  }
  WIN32_FIND_DATAW data;
  // The first entry is consumed by this call and is never checked, so only the entries that come
  // later must be dot names.
  HANDLE find = FindFirstFileExW(temp.LongPath("shrinking\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  ASSERT_NE(INVALID_HANDLE_VALUE, find);
  // Every file goes while the folder is open: the names already read ahead must not turn
  // into errors.
  for (int i = 0; i < 200; ++i) unlink((temp / "shrinking/f" + std::to_string(i)).c_str());
  SetLastError(0);
  while (FindNextFileW(find, &data)) {
    const std::wstring name = data.cFileName;
    EXPECT_TRUE(name == L"." || name == L"..") << testing::PrintToString(name);
  }
  // Even after the stale names are skipped, the enumeration ends normally with
  // ERROR_NO_MORE_FILES.
  EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
  EXPECT_TRUE(FindClose(find));
}

}  // namespace
