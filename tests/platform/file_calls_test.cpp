// Files on the real file system: attributes, times, opening, reading, refusals and the
// error codes callers test.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_folder.h"
#include "win32.h"

namespace {

using platform_test::TempFolder;
using platform_test::Ticks;
using platform_test::Widen;
using platform_test::WriteFile;

// 2001-09-09 01:46:40.123456789 UTC, and the same instant as a FILETIME: 100 ns ticks since
// 1601-01-01, as Windows shows it (the nanoseconds below 100 are dropped).
constexpr time_t kSeconds = 1000000000;
constexpr long kNanoseconds = 123456789;
// The FILETIME follows from the two values above: 1,000,000,000 s plus the 11,644,473,600 s
// between 1601 and 1970 gives 12,644,473,600 s, which is 126,444,736,000,000,000 ticks, and
// 123,456,789 ns adds 1,234,567 whole ticks.
constexpr uint64_t kFileTime = 126444736001234567ull;

// Gives the object the same access and write time. AT_SYMLINK_NOFOLLOW stamps a link itself rather
// than its target, so the links' own times can be checked against kFileTime as well. A failed
// ASSERT here ends only this helper; gtest still records the failure.
void SetTimes(const std::string& path) {
  const struct timespec times[2] = {{kSeconds, kNanoseconds}, {kSeconds, kNanoseconds}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// A bound socket leaves a socket node in the folder.
void MakeSocket(const std::string& path) {
  // The path must fit in sun_path with its terminating NUL, which is why the length is asserted
  // below and size() + 1 bytes are copied. Closing the descriptor does not remove the node that
  // bind created.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  close(fd);
}

// FILE_FLAG_OPEN_REPARSE_POINT asks for the named object itself, so a link is never followed to
// its target; the cases below expect links to be refused rather than opened through.
HANDLE OpenForReading(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Each test gets a fresh temporary folder that holds one object of every kind under test, all
// carrying the same timestamps.
class FileCalls : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    ASSERT_TRUE(WriteFile(temp_ / "file.txt", "hello, archive"));
    ASSERT_TRUE(WriteFile(temp_ / "readonly.txt", "x"));
    // The write bits are removed only after the content is written; an unwritable file is expected
    // to show FILE_ATTRIBUTE_READONLY.
    ASSERT_EQ(0, chmod((temp_ / "readonly.txt").c_str(), 0444));
    ASSERT_TRUE(WriteFile(temp_ / ".dotfile", ""));
    ASSERT_EQ(0, mkdir((temp_ / "folder").c_str(), 0755));
    ASSERT_EQ(0, mkdir((temp_ / ".dotfolder").c_str(), 0755));
    ASSERT_EQ(0, mkdir((temp_ / "readonly-folder").c_str(), 0555));
    // The link targets are relative, so they resolve against the folder that holds the links. The
    // dangling link's target is never created.
    ASSERT_EQ(0, symlink("file.txt", (temp_ / "link-to-file").c_str()));
    ASSERT_EQ(0, symlink("folder", (temp_ / "link-to-folder").c_str()));
    ASSERT_EQ(0, symlink("missing", (temp_ / "dangling-link").c_str()));
    ASSERT_EQ(0, mkfifo((temp_ / "fifo").c_str(), 0644));
    MakeSocket(temp_ / "socket");
    // The times are stamped after every object exists. The dangling link is left out of the list
    // and is checked only for its attributes.
    for (const char* name :
         {"file.txt", "readonly.txt", ".dotfile", "folder", ".dotfolder", "readonly-folder",
          "link-to-file", "link-to-folder", "fifo", "socket"}) {
      SetTimes(temp_ / name);
    }
  }

  TempFolder temp_;
};

// The expected view of one object made in SetUp, whichever way it is reached.
struct AttributeCase {
  const char* name;
  DWORD attributes;
  uint64_t size;
  // CreateFileW's answer: 0 when the object opens, else the error code.
  DWORD openError;
};

// The sizes come from the content written in SetUp: "hello, archive" is 14 bytes and "x" is 1.
// Folders and links report 0. Only the first three entries, which are the regular files, open.
const AttributeCase kObjects[] = {
    {"file.txt", FILE_ATTRIBUTE_ARCHIVE, 14, 0},
    {"readonly.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 1, 0},
    {".dotfile", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, 0, 0},
    {"folder", FILE_ATTRIBUTE_DIRECTORY, 0, ERROR_ACCESS_DENIED},
    {".dotfolder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0, ERROR_ACCESS_DENIED},
    {"readonly-folder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, 0, ERROR_ACCESS_DENIED},
    {"link-to-file", FILE_ATTRIBUTE_REPARSE_POINT, 0, ERROR_CANT_RESOLVE_FILENAME},
    {"link-to-folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0,
     ERROR_CANT_RESOLVE_FILENAME},
    {"fifo", FILE_ATTRIBUTE_REPARSE_POINT, 0, ERROR_ACCESS_DENIED},
    {"socket", FILE_ATTRIBUTE_REPARSE_POINT, 0, ERROR_ACCESS_DENIED},
};

TEST_F(FileCalls, AttributesSizeAndTimesOfEveryKindOfObject) {
  for (const AttributeCase& c : kObjects) {
    SCOPED_TRACE(c.name);
    // The same object is named three ways: through LongPath, as the plain POSIX path widened, and
    // as that POSIX path behind a "Z:" drive prefix. All three must give identical answers.
    for (const std::wstring& path :
         {temp_.LongPath(c.name), Widen(temp_ / c.name), Widen("Z:" + (temp_ / c.name))}) {
      WIN32_FILE_ATTRIBUTE_DATA data = {};
      ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
      EXPECT_EQ(c.attributes, data.dwFileAttributes);
      // The 64-bit size is put back together from its two halves. For file.txt that is high 0 and
      // low 14.
      EXPECT_EQ(c.size, (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
      EXPECT_EQ(kFileTime, Ticks(data.ftLastWriteTime));
      // Reading a link (to learn whether it points to a folder) updates its access time.
      if ((c.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        EXPECT_EQ(kFileTime, Ticks(data.ftLastAccessTime));
      }
    }
  }
  // The dangling link is reported as what it is, not as a missing file.
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  // The call succeeds for a link whose target does not exist.
  ASSERT_TRUE(
      GetFileAttributesExW(temp_.LongPath("dangling-link").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(FILE_ATTRIBUTE_REPARSE_POINT, data.dwFileAttributes);
}

TEST_F(FileCalls, OnlyRegularFilesOpenAndNothingElseBlocksOrIsFollowed) {
  // A FIFO without a writer would block a plain open(); this test would then hang until
  // ctest's timeout.
  for (const AttributeCase& c : kObjects) {
    SCOPED_TRACE(c.name);
    // Clearing the code first means that a stale error from an earlier call cannot satisfy the
    // comparison below.
    SetLastError(0);
    HANDLE file = OpenForReading(temp_.LongPath(c.name));
    if (c.openError == 0) {
      ASSERT_NE(INVALID_HANDLE_VALUE, file);
      BY_HANDLE_FILE_INFORMATION information;
      ASSERT_TRUE(GetFileInformationByHandle(file, &information));
      // The answer read through the handle must match the one read through the path in the
      // previous test.
      EXPECT_EQ(c.attributes, information.dwFileAttributes);
      EXPECT_EQ(kFileTime, Ticks(information.ftLastWriteTime));
      EXPECT_EQ(c.size, (static_cast<uint64_t>(information.nFileSizeHigh) << 32) |
                            information.nFileSizeLow);
      EXPECT_TRUE(CloseHandle(file));
    } else {
      EXPECT_EQ(INVALID_HANDLE_VALUE, file);
      EXPECT_EQ(c.openError, GetLastError());
    }
  }
  // A character device is refused too (and reported as a reparse point).
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  // /dev/null is reached through the Z: drive, here with backslashes in place of slashes.
  ASSERT_TRUE(GetFileAttributesExW(L"Z:\\dev\\null", GetFileExInfoStandard, &data));
  EXPECT_EQ(FILE_ATTRIBUTE_REPARSE_POINT, data.dwFileAttributes);
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenForReading(L"\\\\?\\Z:\\dev\\null"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(FileCalls, ReadDeliversTheContentThenZeroAtTheEnd) {
  HANDLE file = OpenForReading(temp_.LongPath("file.txt"));
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  char buffer[64];
  // Seeding count with 99 shows whether a call leaves it unwritten.
  DWORD count = 99;
  ASSERT_TRUE(ReadFile(file, buffer, 5, &count, nullptr));
  EXPECT_EQ(5u, count);
  EXPECT_EQ("hello", std::string(buffer, 5));
  // 64 bytes are asked for but only the 9 bytes after the first 5 remain, so the read is short.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(", archive", std::string(buffer, count));
  count = 99;
  // At end of file the read still succeeds and reports 0 bytes, rather than failing.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(0u, count);

  // The information describes this very file: a second link to it shows in the count, and
  // the index and volume identify it.
  ASSERT_EQ(0, link((temp_ / "file.txt").c_str(), (temp_ / "second-link").c_str()));
  struct stat info;
  ASSERT_EQ(0, stat((temp_ / "file.txt").c_str(), &info));
  BY_HANDLE_FILE_INFORMATION information;
  ASSERT_TRUE(GetFileInformationByHandle(file, &information));
  EXPECT_EQ(2u, information.nNumberOfLinks);
  // The file index is the inode number split into high and low 32-bit halves.
  EXPECT_EQ(static_cast<uint64_t>(info.st_ino),
            (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow);
  EXPECT_EQ(static_cast<DWORD>(info.st_dev), information.dwVolumeSerialNumber);
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FileCalls, InformationFollowsChangesMadeWhileTheFileIsOpen) {
  // The readers compare the information before and after reading to catch a file that
  // changes under them; a stale answer would let the change through.
  const std::string path = temp_ / "file.txt";
  // Each pass rewrites the file to 14 bytes first, because the previous pass appended to it.
  for (bool readBetween : {false, true}) {
    SCOPED_TRACE(readBetween ? "with a read between" : "two requests in a row");
    ASSERT_TRUE(WriteFile(path, "hello, archive"));
    HANDLE file = OpenForReading(temp_.LongPath("file.txt"));
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    BY_HANDLE_FILE_INFORMATION before;
    ASSERT_TRUE(GetFileInformationByHandle(file, &before));
    EXPECT_EQ(14u, before.nFileSizeLow);
    // The append goes through a separate stdio stream, not the handle under test, so only the file
    // on disk changes.
    FILE* append = fopen(path.c_str(), "ab");
    ASSERT_NE(nullptr, append);
    fputs(" and more", append);
    fclose(append);
    if (readBetween) {
      char buffer[4];
      DWORD count;
      ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
    }
    BY_HANDLE_FILE_INFORMATION after;
    ASSERT_TRUE(GetFileInformationByHandle(file, &after));
    // 14 bytes plus the 9 bytes of " and more" gives 23.
    EXPECT_EQ(23u, after.nFileSizeLow);
    EXPECT_TRUE(CloseHandle(file));
  }
}

TEST_F(FileCalls, ErrorCodesOfFailedCalls) {
  // The file is written inside before the folder loses all permissions. After that the file can be
  // reached only by a process that skips permission checks.
  ASSERT_EQ(0, mkdir((temp_ / "locked").c_str(), 0700));
  ASSERT_TRUE(WriteFile(temp_ / "locked/inside", "x"));
  ASSERT_EQ(0, chmod((temp_ / "locked").c_str(), 0));
  // The superuser passes every permission check, so no access can be denied to it.
  const bool permissionsApply = geteuid() != 0;
  // A single 300-character component, which is expected to be refused as too long.
  const std::string longName(300, 'n');
  struct Case {
    std::wstring path;
    DWORD error;
  };
  // A missing last component gives ERROR_FILE_NOT_FOUND. A missing or non-folder earlier component
  // gives ERROR_PATH_NOT_FOUND. Paths that are not under the Z: drive, UNC paths and the empty
  // path also give ERROR_PATH_NOT_FOUND.
  std::vector<Case> cases = {
      {temp_.LongPath("missing"), ERROR_FILE_NOT_FOUND},
      {temp_.LongPath("missing-folder\\file"), ERROR_PATH_NOT_FOUND},
      {temp_.LongPath("file.txt\\below"), ERROR_PATH_NOT_FOUND},
      {temp_.LongPath(longName), ERROR_FILENAME_EXCED_RANGE},
      {L"\\\\?\\C:\\Windows\\win.ini", ERROR_PATH_NOT_FOUND},
      {L"D:\\x", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\UNC\\server\\share\\x", ERROR_PATH_NOT_FOUND},
      {L"", ERROR_PATH_NOT_FOUND},
  };
  if (permissionsApply) cases.push_back({temp_.LongPath("locked\\inside"), ERROR_ACCESS_DENIED});
  // Every case goes through three entry points, and each one must leave the same code.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenForReading(c.path));
    EXPECT_EQ(c.error, GetLastError());
    WIN32_FILE_ATTRIBUTE_DATA data;
    SetLastError(0);
    EXPECT_FALSE(GetFileAttributesExW(c.path.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(c.error, GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, _wfopen(c.path.c_str(), L"rb"));
    EXPECT_EQ(c.error, GetLastError());
  }

  // Only reading an existing file is supported.
  const std::wstring file = temp_.LongPath("file.txt");
  SetLastError(0);
  // Write access to an existing file is denied.
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  SetLastError(0);
  // CREATE_ALWAYS is refused as an invalid parameter even though only read access is asked for.
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(FileCalls, HandlesOfTheWrongKindAreRefused) {
  char buffer[4];
  DWORD count;
  BY_HANDLE_FILE_INFORMATION information;
  WIN32_FIND_DATAW found;
  // Both a null handle and INVALID_HANDLE_VALUE must be refused by reading, by the information
  // query and by closing.
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(GetFileInformationByHandle(handle, &information));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  }
  HANDLE file = OpenForReading(temp_.LongPath("file.txt"));
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  SetLastError(0);
  // A file handle passed to the find calls is refused. The handle stays usable afterwards, which
  // is why CloseHandle still succeeds after FindClose has failed.
  EXPECT_FALSE(FindNextFileW(file, &found));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(FindClose(file));
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FileCalls, DeleteFileRemovesFilesAndLinksButNotFolders) {
  EXPECT_TRUE(DeleteFileW(temp_.LongPath("file.txt").c_str()));
  EXPECT_NE(0, access((temp_ / "file.txt").c_str(), F_OK));
  // The link goes, its target stays.
  ASSERT_TRUE(WriteFile(temp_ / "file.txt", "again"));
  EXPECT_TRUE(DeleteFileW(temp_.LongPath("link-to-file").c_str()));
  EXPECT_EQ(0, access((temp_ / "file.txt").c_str(), F_OK));

  struct Case {
    const char* name;
    DWORD error;
  };
  // Special files stay: a failed program deleting its output must not remove a device
  // or a FIFO that was named as that output.
  for (const Case& c : {Case{"folder", ERROR_ACCESS_DENIED}, Case{"missing", ERROR_FILE_NOT_FOUND},
                        Case{"missing-folder\\x", ERROR_PATH_NOT_FOUND},
                        Case{"fifo", ERROR_ACCESS_DENIED}, Case{"socket", ERROR_ACCESS_DENIED}}) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(DeleteFileW(temp_.LongPath(c.name).c_str()));
    EXPECT_EQ(c.error, GetLastError());
  }
  EXPECT_EQ(0, access((temp_ / "fifo").c_str(), F_OK));
  // A plain POSIX path to the device is refused, and the device is left in place.
  EXPECT_FALSE(DeleteFileW(L"/dev/null"));
  EXPECT_EQ(0, access("/dev/null", F_OK));
}

TEST_F(FileCalls, WfopenReadsBinaryAndKeepsErrno) {
  FILE* file = _wfopen(temp_.LongPath("file.txt").c_str(), L"rb");
  ASSERT_NE(nullptr, file);
  char buffer[32];
  // The read returns all 14 bytes even though the buffer could take 32.
  EXPECT_EQ(14u, fread(buffer, 1, sizeof buffer, file));
  EXPECT_EQ(0, fclose(file));
  errno = 0;
  EXPECT_EQ(nullptr, _wfopen(temp_.LongPath("missing").c_str(), L"rb"));
  // A failed _wfopen sets both errno and the Windows error code.
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // A folder is not a file to read, as on Windows: the open fails, not the first read.
  errno = 0;
  EXPECT_EQ(nullptr, _wfopen(temp_.LongPath("folder").c_str(), L"rb"));
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

// A new thread starts with code 0. The code it sets stays its own and does not reach the thread
// that created it.
TEST(LastError, IsKeptPerThread) {
  SetLastError(1234);
  DWORD seenByOther = 99;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID seen) -> DWORD {
        *static_cast<DWORD*>(seen) = GetLastError();
        SetLastError(42);
        return 0;
      },
      &seenByOther, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // Waiting for the thread to finish makes its write to seenByOther complete before the value is
  // checked.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(0u, seenByOther);
  EXPECT_EQ(1234u, GetLastError());
}

}  // namespace
