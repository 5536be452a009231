// Helpers for the tests of the scanner thread and the compression workers: real folder
// trees on disk, the request entries, the threads, and a writer played by the test.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "front_test_support.h"
#include "pipeline_state.h"

// A fresh folder under the temporary directory, removed with everything in it.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  // Each creates the named object (and no parent folders).
  void Folder(const std::string& relative) const;
  void File(const std::string& relative, const std::string& bytes) const;
  void SparseFile(const std::string& relative, uint64_t size) const;
  void Link(const std::string& relative, const std::string& target) const;
  void Fifo(const std::string& relative) const;
  void Socket(const std::string& relative) const;
  void SetModified(const std::string& relative, int64_t seconds, long nanoseconds) const;

 private:
  std::string root_;
};

std::string ReadWholeFile(const std::string& path);

// Deterministic bytes: text that deflates well, or noise that does not.
std::string CompressibleBytes(size_t size, uint32_t seed);
std::string RandomBytes(size_t size, uint32_t seed);

struct RequestEntry {
  std::string sourcePath;
  std::string entryName;
};

// Fresh pipeline state holding these request entries, as the front half leaves it.
void StartRun(const std::vector<RequestEntry>& entries);

HANDLE StartThread(LPTHREAD_START_ROUTINE routine);
void JoinThread(HANDLE thread);
std::vector<HANDLE> StartWorkers(int count);
void JoinThreads(const std::vector<HANDLE>& threads);

std::vector<std::string> SplitLines(const std::string& text);

// Runs the scanner thread to its end; returns its lines on standard error.
std::vector<std::string> RunScanner();

struct ListedItem {
  std::string sourcePath;
  std::string entryName;
  uint64_t size;
  uint64_t lastWriteTime;
  int64_t modifiedTime;
  uint32_t attributes;
  uint32_t isFolder;
};

// The item list as it stands; call with no thread running.
std::vector<ListedItem> ListedItems();

struct ScanEnd {
  bool parsed = false;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  std::string status;
};
ScanEnd ParseScanEnd(const std::string& line);

// What the test writer took from one slot; the data was copied and freed.
struct TakenSlot {
  bool hasData = false;
  std::string data;
  uint64_t length = 0;
  uint32_t crc = 0;
  uint32_t stored = 0;
  uint32_t failed = 0;
};

struct WriterRecord {
  std::vector<TakenSlot> slots;  // by item index
  uint64_t widestWindow = 0;     // largest nextClaim - writerIndex seen under the lock
  bool windowBroken = false;     // nextClaim beyond the window or the list, ever
  bool timedOut = false;
};

// Plays the writer: takes the slots in list order, empties each and advances
// writerIndex with a wake-all, until the scan is done and every item is taken. With
// `slow`, it takes an item only once the workers have claimed up to the edge of the
// window, so they meet that edge at every step.
WriterRecord PlayWriter(bool slow);

// Starts `count` workers over the list, plays the writer until every item is taken, and
// joins the workers (after setting stop if the writer gave up).
WriterRecord CompressWithWorkers(int count);

// One request entry per name in the tree (the name as entry name), scanned to the end;
// then `afterScan`, then CompressWithWorkers over the list.
WriterRecord ScanThenCompress(const TempTree& tree, const std::vector<std::string>& names,
                              int workers, const std::function<void()>& afterScan);

// Sets stop and wakes every waiter, as the main thread's shutdown does.
void RequestStop();

// Waits until `ready` holds under the lock; false after a generous deadline.
bool WaitUnderLock(bool (*ready)());

// zlib's view of the bytes: CRC-32, and raw inflate (-15) of a deflate stream.
uint32_t ZlibCrc(const std::string& bytes);
bool ZlibInflateRaw(const std::string& deflated, size_t expectedSize, std::string* out);
