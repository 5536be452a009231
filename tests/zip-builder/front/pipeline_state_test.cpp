#include "pipeline_state.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "front_test_support.h"

namespace {

class AppendArchiveItemTest : public testing::Test {
 protected:
  void SetUp() override { ResetPipeline(); }
  void TearDown() override { ResetPipeline(); }

  // Appends and returns the error output; a refused item is freed here, as the scanner does.
  std::string Append(ArchiveItem* item, int* result) {
    errno = EINTR;
    CapturedStream err(2);
    *result = AppendArchiveItem(item);
    if (*result != 0) {
      FreeArchiveItem(item);
    }
    return err.Finish();
  }

  void ExpectAppended(ArchiveItem* item) {
    int result = -1;
    const uint64_t before = g_pipeline.itemCount;
    EXPECT_EQ(Append(item, &result), "");
    ASSERT_EQ(result, 0);
    ASSERT_EQ(g_pipeline.itemCount, before + 1);
    EXPECT_EQ(g_pipeline.items[before], item);
  }

  // The refused item must leave every counter as it was.
  void ExpectRefused(ArchiveItem* item, const char* phase) {
    const PipelineState before = g_pipeline;
    int result = -1;
    const std::string err = Append(item, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, std::string("ZIP_ERROR phase=") + phase +
                       " code=-1 errno=" + std::to_string(EINTR) + "\n");
    EXPECT_EQ(g_pipeline.itemCount, before.itemCount);
    EXPECT_EQ(g_pipeline.items, before.items);
    EXPECT_EQ(g_pipeline.itemCapacity, before.itemCapacity);
    EXPECT_EQ(g_pipeline.metadataBytes, before.metadataBytes);
    EXPECT_EQ(g_pipeline.discoveredBytes, before.discoveredBytes);
    EXPECT_EQ(g_pipeline.discoveredFiles, before.discoveredFiles);
  }
};

TEST_F(AppendArchiveItemTest, EntryNamesMustBeShorterThan65535Bytes) {
  ExpectAppended(MakeItem("src", std::string(65534, 'n')));
  EXPECT_EQ(g_pipeline.metadataBytes, 65534u + 3 + 58);
  ExpectRefused(MakeItem("src", std::string(65535, 'n')), "zip_name_too_long");
  ExpectRefused(MakeItem("src", std::string(70000, 'n')), "zip_name_too_long");
  // The source path is not a ZIP name and has no such limit.
  ExpectAppended(MakeItem(std::string(65535, 's'), "n"));
}

TEST_F(AppendArchiveItemTest, HoldsAtMostTwoMillionItems) {
  // Pretend the list is nearly full rather than appending two million real items.
  g_pipeline.itemCapacity = 2097152;
  g_pipeline.items = static_cast<ArchiveItem**>(calloc(2097152, sizeof(ArchiveItem*)));
  g_pipeline.itemCount = 1999999;
  ExpectAppended(MakeItem("a", "a"));
  EXPECT_EQ(g_pipeline.itemCount, 2000000u);
  ExpectRefused(MakeItem("b", "b"), "metadata_limit");
  ExpectRefused(MakeItem("", "", 0, true), "metadata_limit");
}

TEST_F(AppendArchiveItemTest, NameMetadataStopsAt512MiB) {
  constexpr uint64_t kLimit = 536870912;
  // "src" + "entry" + 58 per item.
  g_pipeline.metadataBytes = kLimit - (3 + 5 + 58) + 1;
  ExpectRefused(MakeItem("src", "entry"), "metadata_limit");
  g_pipeline.metadataBytes = kLimit - (3 + 5 + 58);
  ExpectAppended(MakeItem("src", "entry"));
  EXPECT_EQ(g_pipeline.metadataBytes, kLimit);
  // Even an item without names costs 58 bytes.
  ExpectRefused(MakeItem("", ""), "metadata_limit");
  g_pipeline.metadataBytes = kLimit - 58;
  ExpectAppended(MakeItem("", ""));
}

TEST_F(AppendArchiveItemTest, ByteTotalStaysWithinSigned64Bits) {
  constexpr uint64_t kMax = 9223372036854775807ull;
  g_pipeline.discoveredBytes = kMax - 10;
  ExpectRefused(MakeItem("f", "f", 11), "metadata_limit");
  ExpectAppended(MakeItem("f", "f", 10));
  EXPECT_EQ(g_pipeline.discoveredBytes, kMax);
  ExpectRefused(MakeItem("g", "g", 1), "metadata_limit");
  // Items of no size still fit at the very top.
  ExpectAppended(MakeItem("h", "h", 0));
  ExpectAppended(MakeItem("d", "d", 0, true));

  ResetPipeline();
  ExpectRefused(MakeItem("top", "top", 0x8000000000000000ull), "metadata_limit");
  ExpectRefused(MakeItem("top", "top", UINT64_MAX), "metadata_limit");
  ExpectAppended(MakeItem("top", "top", kMax));
}

TEST_F(AppendArchiveItemTest, ArrayStartsAt4096AndDoubles) {
  EXPECT_EQ(g_pipeline.itemCapacity, 0u);
  ArchiveItem* first = MakeItem("0", "0");
  ExpectAppended(first);
  EXPECT_EQ(g_pipeline.itemCapacity, 4096u);
  for (int i = 1; i < 4096; ++i) {
    ASSERT_EQ(AppendArchiveItem(MakeItem("s", "e")), 0);
  }
  EXPECT_EQ(g_pipeline.itemCapacity, 4096u);
  ArchiveItem* last = MakeItem("4096", "4096");
  ExpectAppended(last);
  EXPECT_EQ(g_pipeline.itemCapacity, 8192u);
  // The items already listed survive the move of the array.
  EXPECT_EQ(g_pipeline.items[0], first);
  EXPECT_EQ(g_pipeline.items[4096], last);
  EXPECT_EQ(g_pipeline.itemCount, 4097u);
}

TEST_F(AppendArchiveItemTest, CountsFoldersAndFiles) {
  const struct {
    const char* source;
    const char* entry;
    uint64_t size;
    bool folder;
    uint64_t items, metadata, bytes, files;  // totals after the append
  } steps[] = {
      {"dir", "Dir", 0, true, 1, 3 + 3 + 58, 0, 0},
      {"dir/empty", "Dir/empty", 0, false, 2, 64 + 9 + 9 + 58, 0, 1},
      {"dir/a.bin", "Dir/a.bin", 1234, false, 3, 140 + 9 + 9 + 58, 1234, 2},
      {"dir/sub", "Dir/sub", 0, true, 4, 216 + 7 + 7 + 58, 1234, 2},
      {"b", "", 5, false, 5, 288 + 1 + 58, 1239, 3},
  };
  for (const auto& s : steps) {
    ExpectAppended(MakeItem(s.source, s.entry, s.size, s.folder));
    EXPECT_EQ(g_pipeline.itemCount, s.items) << s.source;
    EXPECT_EQ(g_pipeline.metadataBytes, s.metadata) << s.source;
    EXPECT_EQ(g_pipeline.discoveredBytes, s.bytes) << s.source;
    EXPECT_EQ(g_pipeline.discoveredFiles, s.files) << s.source;
  }
}

// A worker waits for an item and the writer for its slot, on the same condition variable:
// an append that woke only one of them (or none) would stall the run.
TEST_F(AppendArchiveItemTest, WakesEveryWaiter) {
  constexpr int kWaiters = 2;
  int waiting = 0;
  bool sawItem[kWaiters] = {};
  std::thread waiters[kWaiters];
  for (int w = 0; w < kWaiters; ++w) {
    waiters[w] = std::thread([&, w] {
      // A generous deadline makes a missing wake fail the test instead of hanging it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      EnterCriticalSection(&g_pipeline.lock);
      ++waiting;
      while (g_pipeline.itemCount == 0 && std::chrono::steady_clock::now() < deadline) {
        SleepConditionVariableCS(&g_pipeline.cond, &g_pipeline.lock, 60000);
      }
      // Woken by the append, not by the end of the wait.
      sawItem[w] = g_pipeline.itemCount == 1 && std::chrono::steady_clock::now() < deadline;
      LeaveCriticalSection(&g_pipeline.lock);
    });
  }
  // Both waiters have released the lock inside their wait once this sees them counted.
  for (;;) {
    EnterCriticalSection(&g_pipeline.lock);
    const bool ready = waiting == kWaiters;
    LeaveCriticalSection(&g_pipeline.lock);
    if (ready) {
      break;
    }
    std::this_thread::yield();
  }
  ASSERT_EQ(AppendArchiveItem(MakeItem("f", "f", 1)), 0);
  for (std::thread& t : waiters) {
    t.join();
  }
  for (bool saw : sawItem) {
    EXPECT_TRUE(saw);
  }
}

TEST(FreeArchiveItem, ToleratesMissingParts) {
  FreeArchiveItem(nullptr);
  ArchiveItem* item = MakeItem("src", "entry");
  free(item->entryName);
  item->entryName = nullptr;
  FreeArchiveItem(item);
  FreeArchiveItem(static_cast<ArchiveItem*>(calloc(1, sizeof(ArchiveItem))));
}

}  // namespace
