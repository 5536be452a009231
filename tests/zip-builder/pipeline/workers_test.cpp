// The compression workers against real files, with the scanner listing them and the
// test playing the writer: the slot each file gets, the checks against the scan, the
// ring window under load, and the ways the workers end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "pipeline_test_support.h"
#include "scanner.h"

namespace {

enum class Kind { kDeflated, kStored, kEmpty, kFailed };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kDeflated:
      return "deflated";
    case Kind::kStored:
      return "stored";
    case Kind::kEmpty:
      return "empty";
    case Kind::kFailed:
      return "failed";
  }
  return "?";
}

// The slot must be of `kind` and carry `bytes` (the file as it was scanned) as zlib
// sees them.
void ExpectSlot(const TakenSlot& slot, Kind kind, const std::string& bytes) {
  SCOPED_TRACE(KindName(kind));
  switch (kind) {
    case Kind::kDeflated: {
      EXPECT_EQ(slot.failed, 0u);
      EXPECT_EQ(slot.stored, 0u);
      EXPECT_EQ(slot.crc, ZlibCrc(bytes));
      EXPECT_EQ(slot.length, slot.data.size());
      EXPECT_LT(slot.length, bytes.size());
      std::string inflated;
      EXPECT_TRUE(ZlibInflateRaw(slot.data, bytes.size(), &inflated));
      EXPECT_TRUE(inflated == bytes) << "inflated " << inflated.size() << " bytes";
      break;
    }
    case Kind::kStored:
      EXPECT_EQ(slot.failed, 0u);
      EXPECT_EQ(slot.stored, 1u);
      EXPECT_TRUE(slot.hasData);
      EXPECT_EQ(slot.crc, ZlibCrc(bytes));
      EXPECT_EQ(slot.length, bytes.size());
      EXPECT_TRUE(slot.data == bytes);
      break;
    case Kind::kEmpty:
      EXPECT_EQ(slot.failed, 0u);
      EXPECT_EQ(slot.stored, 0u);
      EXPECT_FALSE(slot.hasData);
      EXPECT_EQ(slot.length, 0u);
      EXPECT_EQ(slot.crc, 0u);
      break;
    case Kind::kFailed:
      EXPECT_EQ(slot.failed, 1u);
      EXPECT_FALSE(slot.hasData);
      EXPECT_EQ(slot.length, 0u);
      break;
  }
}

struct FileCase {
  std::string name;
  std::string bytes;  // written before the scan; ignored for folders and sparse files
  Kind kind;
};

TEST(CompressionWorker, SlotsCarryWhatZlibReadsBack) {
  TempTree tree;
  const std::vector<FileCase> cases = {
      {"empty", "", Kind::kStored},
      {"one-byte", "x", Kind::kStored},
      {"text", CompressibleBytes(200000, 1), Kind::kDeflated},
      {"noise", RandomBytes(65536, 2), Kind::kStored},
      {"limit-text", CompressibleBytes(SMALL_FILE_LIMIT, 3), Kind::kDeflated},
      {"limit-noise", RandomBytes(SMALL_FILE_LIMIT, 4), Kind::kStored},
      {"over-limit", CompressibleBytes(SMALL_FILE_LIMIT + 1, 5), Kind::kEmpty},
      {"folder", "", Kind::kEmpty},
  };
  std::vector<std::string> names;
  for (const FileCase& file : cases) {
    if (file.name == "folder") {
      tree.Folder(file.name);
    } else {
      tree.File(file.name, file.bytes);
    }
    names.push_back(file.name);
  }
  const WriterRecord record = ScanThenCompress(tree, names, WORKER_COUNT, [] {});
  ASSERT_EQ(record.slots.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ExpectSlot(record.slots[i], cases[i].kind, cases[i].bytes);
  }
}

TEST(CompressionWorker, FileThatIsNoLongerWhatTheScanSawGetsAFailedSlot) {
  TempTree tree;
  const std::string original = CompressibleBytes(5000, 7);
  const std::string other = CompressibleBytes(5000, 8);
  struct ChangeCase {
    const char* name;
    std::function<void()> change;
    Kind kind;
  };
  const std::vector<ChangeCase> cases = {
      {"untouched", [] {}, Kind::kDeflated},
      {"grown", [&] { tree.File("grown", original + "!"); }, Kind::kFailed},
      {"shrunk", [&] { tree.File("shrunk", original.substr(1)); }, Kind::kFailed},
      {"same size, later time",
       [&] {
         tree.File("same size, later time", other);
         tree.SetModified("same size, later time", 1700000001, 0);
       },
       Kind::kFailed},
      {"time moved by 100 ns", [&] { tree.SetModified("time moved by 100 ns", 1700000000, 100); },
       Kind::kFailed},
      {"removed", [&] { ASSERT_EQ(unlink(tree.Path("removed").c_str()), 0); }, Kind::kFailed},
      {"replaced by a link",
       [&] {
         tree.File("twin", original);
         tree.SetModified("twin", 1700000000, 0);
         ASSERT_EQ(unlink(tree.Path("replaced by a link").c_str()), 0);
         tree.Link("replaced by a link", "twin");
       },
       Kind::kFailed},
      {"replaced by a folder",
       [&] {
         ASSERT_EQ(unlink(tree.Path("replaced by a folder").c_str()), 0);
         tree.Folder("replaced by a folder");
       },
       Kind::kFailed},
      {"replaced by a fifo",
       [&] {
         ASSERT_EQ(unlink(tree.Path("replaced by a fifo").c_str()), 0);
         tree.Fifo("replaced by a fifo");
       },
       Kind::kFailed},
  };
  std::vector<std::string> names;
  for (const ChangeCase& change : cases) {
    tree.File(change.name, original);
    tree.SetModified(change.name, 1700000000, 0);
    names.push_back(change.name);
  }
  const WriterRecord record = ScanThenCompress(tree, names, WORKER_COUNT, [&] {
    for (const ChangeCase& change : cases) {
      change.change();
    }
  });
  ASSERT_EQ(record.slots.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ExpectSlot(record.slots[i], cases[i].kind, original);
  }
}

TEST(CompressionWorker, FailedScanFailsEveryReadButNotTheSlotsThatNeedNone) {
  TempTree tree;
  tree.File("small", "small file");
  tree.File("empty", "");
  tree.Folder("folder");
  tree.SparseFile("large", SMALL_FILE_LIMIT + 1);
  const WriterRecord record =
      ScanThenCompress(tree, {"small", "empty", "folder", "large"}, WORKER_COUNT, [] {
        EnterCriticalSection(&g_pipeline.lock);
        g_pipeline.scanFailed = 1;
        LeaveCriticalSection(&g_pipeline.lock);
      });
  ASSERT_EQ(record.slots.size(), 4u);
  ExpectSlot(record.slots[0], Kind::kFailed, "");
  ExpectSlot(record.slots[1], Kind::kStored, "");
  ExpectSlot(record.slots[2], Kind::kEmpty, "");
  ExpectSlot(record.slots[3], Kind::kEmpty, "");
}

// Many small files of distinct contents in nested folders, listed while four workers
// claim and a slow writer takes: a slot that went to two items, or an item claimed
// twice or outside the window, shows as a wrong CRC, a slot left over or a broken
// window.
TEST(CompressionWorker, RingWindowHoldsUnderLoad) {
  TempTree tree;
  std::vector<std::string> paths;
  tree.Folder("load");
  for (int f = 0; f < 12; ++f) {
    const std::string folder = "load/f" + std::to_string(f);
    tree.Folder(folder);
    for (int i = 0; i < 40; ++i) {
      const std::string name = folder + "/" + std::to_string(i);
      const size_t size = static_cast<size_t>((f * 131 + i * 37) % 3000);
      tree.File(name, (i % 3 == 0) ? RandomBytes(size, static_cast<uint32_t>(f * 100 + i))
                                   : CompressibleBytes(size, static_cast<uint32_t>(f * 100 + i)));
    }
  }
  StartRun({{tree.Path("load"), "load"}});
  std::vector<HANDLE> threads;
  {
    CapturedStream quiet(2);
    // Workers first: they have to wait for items that the scan has not listed yet.
    threads = StartWorkers(WORKER_COUNT);
    threads.push_back(StartThread(ScannerThread));
    const WriterRecord record = PlayWriter(true);
    if (record.timedOut || record.windowBroken) {
      RequestStop();
    }
    // The workers end by themselves: the scan is done and every item is claimed.
    JoinThreads(threads);
    ASSERT_FALSE(record.timedOut);
    EXPECT_FALSE(record.windowBroken);
    EXPECT_EQ(record.widestWindow, RING_SLOTS);

    const std::vector<ListedItem> items = ListedItems();
    ASSERT_EQ(items.size(), 1u + 12u + 12u * 40u);
    ASSERT_EQ(record.slots.size(), items.size());
    for (size_t k = 0; k < items.size(); ++k) {
      SCOPED_TRACE(items[k].entryName);
      const TakenSlot& slot = record.slots[k];
      ASSERT_EQ(slot.failed, 0u);
      if (items[k].isFolder != 0) {
        EXPECT_FALSE(slot.hasData);
        continue;
      }
      ExpectSlot(slot, slot.stored != 0 ? Kind::kStored : Kind::kDeflated,
                 ReadWholeFile(items[k].sourcePath));
    }
    EXPECT_EQ(g_pipeline.nextClaim, items.size());
    for (const CompressedSlot& slot : g_pipeline.ring) {
      EXPECT_EQ(slot.ready, 0u);
    }
    const std::vector<std::string> lines = SplitLines(quiet.Finish());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ParseScanEnd(lines[0]).status, "complete");
  }
}

bool EightSlotsPosted() {
  if (g_pipeline.nextClaim < RING_SLOTS) {
    return false;
  }
  for (const CompressedSlot& slot : g_pipeline.ring) {
    if (slot.ready == 0) {
      return false;
    }
  }
  return true;
}

TEST(CompressionWorker, WorkersEndAtStopWhetherWaitingForTheWindowOrForItems) {
  TempTree tree;
  tree.Folder("d");
  for (int i = 0; i < 20; ++i) {
    tree.File("d/" + std::to_string(i), CompressibleBytes(100, static_cast<uint32_t>(i)));
  }

  // The writer never advances: the workers fill the window and wait at its edge.
  StartRun({{tree.Path("d"), "d"}});
  RunScanner();
  std::vector<HANDLE> workers = StartWorkers(WORKER_COUNT);
  EXPECT_TRUE(WaitUnderLock(EightSlotsPosted));
  RequestStop();
  JoinThreads(workers);
  EXPECT_EQ(g_pipeline.nextClaim, RING_SLOTS);

  // Nothing listed yet and the scan still running: the workers wait for items.
  StartRun({{tree.Path("d"), "d"}});
  workers = StartWorkers(WORKER_COUNT);
  RequestStop();
  JoinThreads(workers);
  EXPECT_EQ(g_pipeline.nextClaim, 0u);
}

}  // namespace
