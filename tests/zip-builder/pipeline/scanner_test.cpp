// The scanner thread against real folder trees: the order and the names of the items
// it lists, the names it leaves out, the failures that end it, and the stop test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pipeline_test_support.h"

namespace {

std::vector<std::string> EntryNames(const std::vector<ListedItem>& items) {
  std::vector<std::string> names;
  for (const ListedItem& item : items) {
    names.push_back(item.entryName);
  }
  return names;
}

// The names in a folder as the C++ library lists them, which is the test's own view
// of the tree.
std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Breadth-first, as the writer will take them: the request entries in request order,
// then for each folder of the list in turn, all of its children as one block at the
// end of the list; each child's two strings are its folder's, "/" and its own name.
void ExpectBreadthFirst(const std::vector<ListedItem>& items, size_t requestCount) {
  size_t next = requestCount;
  for (size_t i = 0; i < items.size(); ++i) {
    const ListedItem& folder = items[i];
    if (folder.isFolder == 0) {
      continue;
    }
    const std::set<std::string> expected = NamesIn(folder.sourcePath);
    ASSERT_LE(next + expected.size(), items.size()) << folder.sourcePath;
    std::set<std::string> found;
    for (size_t c = next; c < next + expected.size(); ++c) {
      const std::string prefix = folder.sourcePath + "/";
      ASSERT_EQ(items[c].sourcePath.compare(0, prefix.size(), prefix), 0)
          << items[c].sourcePath << " is not a child of " << folder.sourcePath;
      const std::string name = items[c].sourcePath.substr(prefix.size());
      EXPECT_EQ(items[c].entryName, folder.entryName + "/" + name);
      found.insert(name);
    }
    EXPECT_EQ(found, expected) << folder.sourcePath;
    next += expected.size();
  }
  EXPECT_EQ(next, items.size());
}

uint64_t FileBytesBelow(const std::string& path) {
  if (!std::filesystem::is_directory(path)) {
    return std::filesystem::file_size(path);
  }
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) {
      total += entry.file_size();
    }
  }
  return total;
}

struct Outcome {
  std::vector<std::string> lines;
  std::vector<ListedItem> items;
};

Outcome Scan(const std::vector<RequestEntry>& entries) {
  StartRun(entries);
  Outcome outcome;
  outcome.lines = RunScanner();
  outcome.items = ListedItems();
  return outcome;
}

TEST(ScannerThread, ListsRequestEntriesThenEachFoldersChildrenBreadthFirst) {
  TempTree tree;
  tree.Folder("a");
  tree.Folder("a/a1");
  tree.File("a/a1/deep.txt", "deep");
  tree.Folder("b");
  tree.File("b/b1.txt", "b1");
  tree.File("f.txt", "file");
  tree.Folder("e");
  tree.File("e/x", "x");

  // A child of a request folder comes after every request entry, and a grandchild
  // after the children of every other folder: a depth-first walk would list deep.txt
  // right after a1. A source path that ends in "/" gets no second one, while entry names
  // are joined verbatim: an empty entry name gives children beginning with "/".
  const Outcome outcome = Scan({{tree.Path("a"), "A"},
                                {tree.Path("f.txt"), "F"},
                                {tree.Path("b"), "B"},
                                {tree.Path("e/"), ""}});
  EXPECT_EQ(
      EntryNames(outcome.items),
      (std::vector<std::string>{"A", "F", "B", "", "A/a1", "B/b1.txt", "/x", "A/a1/deep.txt"}));
  ASSERT_EQ(outcome.items.size(), 8u);
  EXPECT_EQ(outcome.items[6].sourcePath, tree.Path("e/x"));
  EXPECT_EQ(outcome.items[7].sourcePath, tree.Path("a") + "/a1/deep.txt");
  EXPECT_EQ(outcome.items[1].sourcePath, tree.Path("f.txt"));

  ASSERT_EQ(outcome.lines.size(), 1u);
  const ScanEnd end = ParseScanEnd(outcome.lines[0]);
  ASSERT_TRUE(end.parsed) << outcome.lines[0];
  EXPECT_EQ(end.status, "complete");
  EXPECT_EQ(end.entries, 8u);
  EXPECT_EQ(end.bytes, 4u + 2u + 4u + 1u);
  EXPECT_EQ(g_pipeline.scanDone, 1);
  EXPECT_EQ(g_pipeline.scanFailed, 0);
}

TEST(ScannerThread, EveryFolderContributesOneBlockOfItsOwnChildren) {
  TempTree tree;
  tree.Folder("root");
  for (int i = 0; i < 4; ++i) {
    const std::string folder = "root/d" + std::to_string(i);
    tree.Folder(folder);
    for (int j = 0; j <= i * 3; ++j) {
      tree.File(folder + "/f" + std::to_string(j), std::string(static_cast<size_t>(j * 7), 'x'));
    }
    tree.Folder(folder + "/sub");
    tree.Folder(folder + "/sub/empty");
    tree.File(folder + "/sub/g", "g");
  }
  // Hidden and read-only entries are listed like any other.
  tree.File("root/.hidden", "hidden");
  tree.File("root/read-only", "ro");
  ASSERT_EQ(chmod(tree.Path("root/read-only").c_str(), 0444), 0);
  tree.File("root/\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt", "utf-8 name");

  // The second entry overlaps the first and is walked in full again.
  const Outcome outcome = Scan({{tree.Path("root"), "r"}, {tree.Path("root/d2"), "again"}});
  ExpectBreadthFirst(outcome.items, 2);
  for (const ListedItem& item : outcome.items) {
    const bool folder = std::filesystem::is_directory(item.sourcePath);
    EXPECT_EQ(item.isFolder, folder ? 1u : 0u) << item.sourcePath;
    EXPECT_EQ(item.size, folder ? 0u : std::filesystem::file_size(item.sourcePath))
        << item.sourcePath;
  }
  ASSERT_EQ(outcome.lines.size(), 1u);
  const ScanEnd end = ParseScanEnd(outcome.lines[0]);
  EXPECT_EQ(end.status, "complete");
  EXPECT_EQ(end.entries, outcome.items.size());
  EXPECT_EQ(end.bytes, FileBytesBelow(tree.Path("root")) + FileBytesBelow(tree.Path("root/d2")));
}

TEST(ScannerThread, ItemFieldsComeFromTheMetadata) {
  TempTree tree;
  tree.Folder("d");
  tree.Folder("d/sub");
  tree.File("d/pre1970", "p");
  tree.SetModified("d/pre1970", -2, 500000000);  // 1.5 s before 1970: second -2
  tree.File("d/epoch-end", "e");
  tree.SetModified("d/epoch-end", 0, 999999900);  // still second 0
  tree.File("d/recent", "r");
  tree.SetModified("d/recent", 1700000000, 123456700);
  tree.SparseFile("d/huge", 5ull << 30);  // both 32-bit halves of the size
  tree.File("root-entry", "root");
  tree.SetModified("root-entry", -1, 0);

  const Outcome outcome = Scan({{tree.Path("d"), "d"}, {tree.Path("root-entry"), "r"}});
  struct Expected {
    int64_t seconds;
    long nanoseconds;
    int64_t modifiedTime;
    uint64_t size;
  };
  const std::vector<std::pair<std::string, Expected>> times = {
      {"d/pre1970", {-2, 500000000, -2, 1}},
      {"d/epoch-end", {0, 999999900, 0, 1}},
      {"d/recent", {1700000000, 123456700, 1700000000, 1}},
      {"r", {-1, 0, -1, 4}},
  };
  for (const auto& [name, expected] : times) {
    const auto found = std::find_if(outcome.items.begin(), outcome.items.end(),
                                    [&](const ListedItem& item) { return item.entryName == name; });
    ASSERT_NE(found, outcome.items.end()) << name;
    EXPECT_EQ(found->modifiedTime, expected.modifiedTime) << name;
    const uint64_t filetime =
        static_cast<uint64_t>(expected.seconds + 11644473600ll) * 10000000ull +
        static_cast<uint64_t>(expected.nanoseconds / 100);
    EXPECT_EQ(found->lastWriteTime, filetime) << name;
    EXPECT_EQ(found->size, expected.size) << name;
    EXPECT_EQ(found->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
  }
  for (const ListedItem& item : outcome.items) {
    if (item.entryName == "d/huge") {
      EXPECT_EQ(item.size, 5ull << 30);
    }
    if (item.entryName == "d" || item.entryName == "d/sub") {
      EXPECT_EQ(item.isFolder, 1u);
      EXPECT_NE(item.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
      EXPECT_EQ(item.size, 0u);
    }
  }
}

TEST(ScannerThread, LeavesOutPartialsAndPartFilesButKeepsNearMisses) {
  TempTree tree;
  tree.Folder("d");
  // Left out, and never entered: what is inside would otherwise end the scan.
  tree.Folder("d/.vemra-rtc-partials");
  tree.Link("d/.vemra-rtc-partials/link", "/");
  tree.File("d/.vemra-part-", "bare prefix");
  tree.Folder("d/.vemra-part-0001");
  tree.Fifo("d/.vemra-part-0001/fifo");
  tree.Link("d/.vemra-part-link", "/");
  tree.Fifo("d/.vemra-part-fifo");
  // Kept: other letter case, longer names, a missing dot or dash.
  const std::vector<std::string> kept = {".VEMRA-RTC-PARTIALS",
                                         ".vemra-rtc-partials2",
                                         ".vemra-rtc-partials.old",
                                         ".vemra-part",
                                         ".Vemra-part-x",
                                         "vemra-part-x",
                                         "x.vemra-part-",
                                         "...",
                                         ". .",
                                         ".vemra-rtc-partial"};
  for (const std::string& name : kept) {
    tree.File("d/" + name, name);
  }

  const Outcome outcome = Scan({{tree.Path("d"), "d"}});
  std::vector<std::string> names = EntryNames(outcome.items);
  std::sort(names.begin() + 1, names.end());
  std::vector<std::string> expected;
  for (const std::string& name : kept) {
    expected.push_back("d/" + name);
  }
  std::sort(expected.begin(), expected.end());
  expected.insert(expected.begin(), "d");
  EXPECT_EQ(names, expected);
  ASSERT_EQ(outcome.lines.size(), 1u);
  EXPECT_EQ(ParseScanEnd(outcome.lines[0]).status, "complete");
}

struct FailureCase {
  const char* name;
  std::function<std::vector<RequestEntry>(const TempTree&)> build;
  const char* phase;
  int code;
  std::vector<std::string> kept;  // the entry names listed in the end
};

TEST(ScannerThread, FailuresEndTheScanWithTheirLineAndKeepWhatWasListed) {
  // A tree whose bad entry sits at depth 2, alone in d/s: d, d/a and d/s are listed
  // before the walk reaches it, whatever order the folders deliver.
  const auto deepTree = [](const std::function<void(const TempTree&)>& bad) {
    return [bad](const TempTree& tree) {
      tree.Folder("d");
      tree.File("d/a", "aa");
      tree.Folder("d/s");
      bad(tree);
      return std::vector<RequestEntry>{{tree.Path("d"), "d"}};
    };
  };
  const std::vector<std::string> deepKept = {"d", "d/a", "d/s"};
  const std::vector<FailureCase> cases = {
      {"colon", deepTree([](const TempTree& t) { t.File("d/s/a:b", ""); }), "unsupported_name", -1,
       deepKept},
      {"backslash", deepTree([](const TempTree& t) { t.File("d/s/a\\b", ""); }), "unsupported_name",
       -1, deepKept},
      {"link to a file", deepTree([](const TempTree& t) { t.Link("d/s/l", "../a"); }),
       "reparse_point_not_supported", -1, deepKept},
      {"link to a folder", deepTree([](const TempTree& t) { t.Link("d/s/l", ".."); }),
       "reparse_point_not_supported", -1, deepKept},
      {"dangling link", deepTree([](const TempTree& t) { t.Link("d/s/l", "missing"); }),
       "reparse_point_not_supported", -1, deepKept},
      {"fifo", deepTree([](const TempTree& t) { t.Fifo("d/s/p"); }), "reparse_point_not_supported",
       -1, deepKept},
      {"socket", deepTree([](const TempTree& t) { t.Socket("d/s/k"); }),
       "reparse_point_not_supported", -1, deepKept},
      {"link at depth 3",
       deepTree([](const TempTree& t) {
         t.Folder("d/s/t");
         t.Link("d/s/t/l", "/");
       }),
       "reparse_point_not_supported",
       -1,
       {"d", "d/a", "d/s", "d/s/t"}},
      {"link at depth 1",
       [](const TempTree& t) {
         t.Folder("d");
         t.Link("d/l", "/");
         return std::vector<RequestEntry>{{t.Path("d"), "d"}};
       },
       "reparse_point_not_supported",
       -1,
       {"d"}},
      {"name not valid UTF-8", deepTree([](const TempTree& t) { t.File("d/s/\xff\xfe.bin", ""); }),
       "filename_encoding", -1, deepKept},
      {"request entry is a link",
       [](const TempTree& t) {
         t.File("f", "ff");
         t.Folder("d");
         t.Link("l", "d");
         return std::vector<RequestEntry>{
             {t.Path("f"), "f"}, {t.Path("l"), "l"}, {t.Path("f"), "g"}};
       },
       "reparse_point_not_supported",
       -1,
       {"f"}},
      {"missing request path",
       [](const TempTree& t) {
         t.File("f", "ff");
         return std::vector<RequestEntry>{
             {t.Path("f"), "f"}, {t.Path("missing"), "m"}, {t.Path("f"), "g"}};
       },
       "root_metadata",
       static_cast<int>(ERROR_FILE_NOT_FOUND),
       {"f"}},
      {"request path not valid UTF-8",
       [](const TempTree& t) {
         t.File("f", "ff");
         return std::vector<RequestEntry>{
             {t.Path("f"), "f"}, {t.Path("bad\xc0\xaf"), "b"}, {t.Path("f"), "g"}};
       },
       "root_metadata",
       static_cast<int>(ERROR_NO_UNICODE_TRANSLATION),
       {"f"}},
      {"missing request folder",
       [](const TempTree& t) {
         t.File("f", "ff");
         return std::vector<RequestEntry>{{t.Path("f"), "f"}, {t.Path("missing/x"), "m"}};
       },
       "root_metadata",
       static_cast<int>(ERROR_PATH_NOT_FOUND),
       {"f"}},
      {"entry name too long for the archive",
       [](const TempTree& t) {
         t.Folder("d");
         t.File("d/abcdef", "");
         return std::vector<RequestEntry>{{t.Path("d"), std::string(65528, 'n')}};
       },
       "zip_name_too_long",
       -1,
       {std::string(65528, 'n')}},
  };

  for (const FailureCase& failure : cases) {
    SCOPED_TRACE(failure.name);
    TempTree tree;
    const Outcome outcome = Scan(failure.build(tree));
    ASSERT_EQ(outcome.lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        outcome.lines[0], std::regex(std::string("ZIP_ERROR phase=") + failure.phase +
                                     " code=" + std::to_string(failure.code) + " errno=-?[0-9]+")))
        << outcome.lines[0];
    const ScanEnd end = ParseScanEnd(outcome.lines[1]);
    ASSERT_TRUE(end.parsed) << outcome.lines[1];
    EXPECT_EQ(end.status, "error");
    EXPECT_EQ(end.entries, outcome.items.size());
    EXPECT_EQ(g_pipeline.scanFailed, 1);
    EXPECT_EQ(g_pipeline.scanDone, 1);
    // What was listed before the failure stays, and nothing after it is listed.
    std::vector<std::string> names = EntryNames(outcome.items);
    std::sort(names.begin(), names.end());
    std::vector<std::string> kept = failure.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_TRUE(names == kept) << "listed " << names.size() << ", expected " << kept.size();
  }
}

TEST(ScannerThread, StopBetweenItemsEndsCompleteWithTheCountsSoFar) {
  TempTree tree;
  tree.Folder("d");
  tree.File("d/child", "child");
  tree.File("f", "12345");
  tree.File("g", "123");
  StartRun({{tree.Path("d"), "d"}, {tree.Path("f"), "f"}, {tree.Path("g"), "g"}});
  // Set before the thread starts: the request entries are all taken regardless, and
  // the walk stops at its first test, before the folder is entered.
  g_pipeline.stop = 1;
  const std::vector<std::string> lines = RunScanner();
  ASSERT_EQ(lines.size(), 1u);
  const ScanEnd end = ParseScanEnd(lines[0]);
  ASSERT_TRUE(end.parsed) << lines[0];
  EXPECT_EQ(end.status, "complete");
  EXPECT_EQ(end.entries, 3u);
  EXPECT_EQ(end.bytes, 8u);
  EXPECT_EQ(EntryNames(ListedItems()), (std::vector<std::string>{"d", "f", "g"}));
  EXPECT_EQ(g_pipeline.scanFailed, 0);
  EXPECT_EQ(g_pipeline.scanDone, 1);
}

}  // namespace
