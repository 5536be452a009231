// Cases that need a thread to be at an exact point, or a call to fail, made deterministic
// at link time: this program is linked with --wrap for malloc, read and Utf8ToLongPath,
// so the calls that the scanner, the workers and the platform under them make reach the
// wrappers below, which pass everything through unless a test has armed them.
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "pipeline_test_support.h"

namespace {

// Stream allocations still to refuse.
std::atomic<int> g_refusedStreams{0};

// Run once, by the worker, right before the first read of the file with this inode.
std::atomic<ino_t> g_readInode{0};
std::function<void()> g_onFirstRead;

void AppendTo(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

// Run by the scanner thread in place of converting a folder's search pattern. Set before
// the thread starts and cleared after it is joined.
std::function<WCHAR*(const char* pattern)> g_onPattern;

bool IsSearchPattern(const char* path) {
  const size_t length = strlen(path);
  return (length >= 2 &&
          (strcmp(path + length - 2, "/*") == 0 || strcmp(path + length - 2, "\\*") == 0)) ||
         (length == 3 && strcmp(path + 1, ":*") == 0);
}

}  // namespace

// Utf8ToLongPath is a C++ function, so the linker knows it, and wraps it, by its mangled
// name: WCHAR* Utf8ToLongPath(const char*).
extern "C" {
void* __real_malloc(size_t size);
ssize_t __real_read(int fd, void* buffer, size_t count);
WCHAR* __real__Z14Utf8ToLongPathPKc(const char* path);

void* __wrap_malloc(size_t size) {
  if (size == sizeof(isal_zstream)) {
    int left = g_refusedStreams.load();
    while (left > 0) {
      if (g_refusedStreams.compare_exchange_weak(left, left - 1)) {
        return nullptr;
      }
    }
  }
  return __real_malloc(size);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  ino_t inode = g_readInode.load();
  struct stat info;
  if (inode != 0 && fstat(fd, &info) == 0 && info.st_ino == inode &&
      g_readInode.compare_exchange_strong(inode, 0)) {
    g_onFirstRead();
  }
  return __real_read(fd, buffer, count);
}

WCHAR* __wrap__Z14Utf8ToLongPathPKc(const char* path) {
  if (g_onPattern && IsSearchPattern(path)) {
    return g_onPattern(path);
  }
  return __real__Z14Utf8ToLongPathPKc(path);
}
}

namespace {

// The conversion itself, for hooks that go on to convert.
WCHAR* ConvertPath(const char* path) { return __real__Z14Utf8ToLongPathPKc(path); }

std::vector<std::string> ScanWithPatternHook(std::function<WCHAR*(const char*)> hook) {
  g_onPattern = std::move(hook);
  const std::vector<std::string> lines = RunScanner();
  g_onPattern = nullptr;
  return lines;
}

TEST(ScannerSeams, StopSeenInsideAFoldersEnumerationEndsWithErrorAndNoLine) {
  TempTree tree;
  tree.Folder("d");
  tree.File("d/a", "a");
  tree.File("d/b", "b");
  StartRun({{tree.Path("d"), "d"}});
  // Stop arrives after the walk's test before the folder and before the test of its
  // first entry.
  const std::vector<std::string> lines = ScanWithPatternHook([](const char* pattern) {
    RequestStop();
    return ConvertPath(pattern);
  });
  ASSERT_EQ(lines.size(), 1u);
  const ScanEnd end = ParseScanEnd(lines[0]);
  ASSERT_TRUE(end.parsed) << lines[0];
  EXPECT_EQ(end.status, "error");
  EXPECT_EQ(end.entries, 1u);
  EXPECT_EQ(g_pipeline.scanFailed, 1);
  ASSERT_EQ(ListedItems().size(), 1u);
  EXPECT_EQ(ListedItems()[0].entryName, "d");
}

TEST(ScannerSeams, RootOfTheDriveOpensForEnumeration) {
  // The whole file system is not walked: stop comes as the root's search opens, so the
  // scan ends without a line of its own once the search has opened. A search that cannot
  // open ends it with "enumerate_open".
  for (const char* root : {"/", "\\", "Z:/", "Z:\\"}) {
    SCOPED_TRACE(root);
    StartRun({{root, "r"}});
    const std::vector<std::string> lines = ScanWithPatternHook([](const char* pattern) {
      RequestStop();
      return ConvertPath(pattern);
    });
    ASSERT_EQ(lines.size(), 1u) << lines[0];
    EXPECT_EQ(ParseScanEnd(lines[0]).status, "error") << lines[0];
    ASSERT_EQ(ListedItems().size(), 1u);
    EXPECT_EQ(ListedItems()[0].isFolder, 1u);
  }
}

TEST(ScannerSeams, BareDriveIsSearchedInTheCurrentFolder) {
  // "Z:" names the current folder, so its children are that folder's. A search outside
  // the tree stops the scan, so a wrong join never walks the file system.
  TempTree tree;
  tree.Folder("sub");
  tree.File("a", "a");
  tree.File("sub/b", "b");
  WCHAR* inTree = ConvertPath(tree.root().c_str());
  ASSERT_NE(inTree, nullptr);
  const std::wstring treePrefix = std::wstring(inTree) + L"\\";
  free(inTree);
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(tree.root());
  StartRun({{"Z:", "upper"}, {"z:", "lower"}});
  const std::vector<std::string> lines = ScanWithPatternHook([&](const char* pattern) {
    WCHAR* converted = ConvertPath(pattern);
    if (converted == nullptr || std::wstring(converted).rfind(treePrefix, 0) != 0) {
      RequestStop();
    }
    return converted;
  });
  std::filesystem::current_path(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseScanEnd(lines[0]).status, "complete") << lines[0];
  std::vector<std::string> names;
  for (const ListedItem& item : ListedItems()) names.push_back(item.entryName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lower", "lower/a", "lower/sub", "lower/sub/b",
                                             "upper", "upper/a", "upper/sub", "upper/sub/b"}));
}

TEST(ScannerSeams, FolderThatCannotBeSearchedEndsTheScan) {
  struct Case {
    const char* name;
    std::function<WCHAR*(const TempTree&, const char*)> hook;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"pattern not convertible", [](const TempTree&, const char*) -> WCHAR* { return nullptr; },
       "ZIP_ERROR phase=directory_path code=-1 errno=-?[0-9]+"},
      // Gone between the scan of its parent and its own enumeration: an error, never
      // an empty folder.
      {"folder removed",
       [](const TempTree& tree, const char* pattern) {
         std::filesystem::remove_all(tree.Path("d/s"));
         return ConvertPath(pattern);
       },
       "ZIP_ERROR phase=enumerate_open code=3 errno=-?[0-9]+"},
  };
  for (const Case& failure : cases) {
    SCOPED_TRACE(failure.name);
    TempTree tree;
    tree.Folder("d");
    tree.Folder("d/s");
    tree.File("d/s/x", "x");
    StartRun({{tree.Path("d/s"), "s"}});
    const std::vector<std::string> lines =
        ScanWithPatternHook([&](const char* pattern) { return failure.hook(tree, pattern); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(failure.line))) << lines[0];
    EXPECT_EQ(ParseScanEnd(lines[1]).status, "error");
    EXPECT_EQ(ListedItems().size(), 1u);
  }
}

TEST(WorkerSeams, WorkerWithoutAStreamFailsEveryItemItClaims) {
  TempTree tree;
  tree.Folder("folder");
  tree.SparseFile("large", SMALL_FILE_LIMIT + 1);
  tree.File("small", "small");
  tree.File("empty", "");
  const WriterRecord record = ScanThenCompress(tree, {"folder", "large", "small", "empty"}, 1,
                                               [] { g_refusedStreams = 1; });
  EXPECT_EQ(g_refusedStreams.load(), 0);
  ASSERT_EQ(record.slots.size(), 4u);
  for (const TakenSlot& slot : record.slots) {
    EXPECT_EQ(slot.failed, 1u);
    EXPECT_FALSE(slot.hasData);
  }
}

TEST(WorkerSeams, FileChangedWhileItIsReadGetsAFailedSlot) {
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> change;
  };
  const std::vector<Case> cases = {
      // Read up to the scanned size, then caught by the check after the read.
      {"grows", [](const TempTree& t) { AppendTo(t.Path("f"), "more"); }},
      {"gets a new time", [](const TempTree& t) { t.SetModified("f", 1700000009, 0); }},
      // The read comes up short and the next one returns nothing.
      {"shrinks", [](const TempTree& t) { ASSERT_EQ(truncate(t.Path("f").c_str(), 100), 0); }},
  };
  for (const Case& change : cases) {
    SCOPED_TRACE(change.name);
    TempTree tree;
    tree.File("f", CompressibleBytes(300000, 9));
    tree.SetModified("f", 1700000000, 0);
    struct stat info;
    ASSERT_EQ(stat(tree.Path("f").c_str(), &info), 0);
    const WriterRecord record = ScanThenCompress(tree, {"f"}, 1, [&] {
      g_onFirstRead = [&] { change.change(tree); };
      g_readInode = info.st_ino;
    });
    g_onFirstRead = nullptr;
    EXPECT_EQ(g_readInode.load(), 0u) << "the worker never read the file";
    ASSERT_EQ(record.slots.size(), 1u);
    EXPECT_EQ(record.slots[0].failed, 1u);
    EXPECT_FALSE(record.slots[0].hasData);
  }
}

}  // namespace
