/*
 * Support for the pipeline tests. TempTree builds a throwaway directory of files, sparse files,
 * links, FIFOs and sockets, with set times. StartRun loads request entries into a fresh
 * g_pipeline. RunScanner and StartWorkers run the real scanner and compression threads. PlayWriter
 * stands in for the writer thread: under the shared lock it drains ring slots in item order,
 * records each one and checks the claim window. The usual order is StartRun, then RunScanner, then
 * CompressWithWorkers, which ScanThenCompress performs in that order; the zlib helpers check the
 * CRCs and raw deflate data that come out.
 */
#include "pipeline_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "compression_workers.h"
#include "scanner.h"

namespace {

// Bounds every wait in PlayWriter and WaitUnderLock, so a stalled pipeline fails the test instead
// of hanging it.
constexpr std::chrono::seconds kDeadline(120);

// A malloc'd copy with its terminator, like the strdup'd names in MakeItem, so ResetPipeline can
// release these items the same way.
char* Duplicate(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

TempTree::TempTree() {
  // TMPDIR is used only when set and non-empty; mkdtemp replaces the XXXXXX in place, so pattern
  // becomes the real path.
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vemra-pipeline-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  }
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  // The error_code overload keeps cleanup from throwing in a destructor.
  std::filesystem::remove_all(root_, ignored);
}

void TempTree::Folder(const std::string& relative) const {
  ASSERT_EQ(mkdir(Path(relative).c_str(), 0755), 0) << relative << ": " << strerror(errno);
}

void TempTree::File(const std::string& relative, const std::string& bytes) const {
  std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << relative;
}

void TempTree::SparseFile(const std::string& relative, uint64_t size) const {
  // truncate grows the empty file to size without writing data, so its contents read back as
  // zeros.
  File(relative, "");
  ASSERT_EQ(truncate(Path(relative).c_str(), static_cast<off_t>(size)), 0) << strerror(errno);
}

void TempTree::Link(const std::string& relative, const std::string& target) const {
  ASSERT_EQ(symlink(target.c_str(), Path(relative).c_str()), 0) << strerror(errno);
}

void TempTree::Fifo(const std::string& relative) const {
  ASSERT_EQ(mkfifo(Path(relative).c_str(), 0644), 0) << strerror(errno);
}

void TempTree::Socket(const std::string& relative) const {
  const std::string path = Path(relative);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminator, and a long TMPDIR can overflow it.
  ASSERT_LT(path.size(), sizeof(address.sun_path)) << path;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // The bound socket file stays on disk after the descriptor closes, and that file is what the
  // scanner meets.
  close(fd);
  ASSERT_EQ(bound, 0) << strerror(errno);
}

// Access and modification times get the same value; AT_SYMLINK_NOFOLLOW changes a link itself, not
// its target.
void TempTree::SetModified(const std::string& relative, int64_t seconds, long nanoseconds) const {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanoseconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << strerror(errno);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Repeated words give data that deflate shrinks; the +16 covers the last word overshooting before
// the resize cuts it to size.
std::string CompressibleBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"archive ", "folder ", "entry ",  "deflate ",
                                       "ring ",    "slot ",   "worker ", "scan\n"};
  std::mt19937 generator(seed);
  std::string bytes;
  bytes.reserve(size + 16);
  while (bytes.size() < size) {
    bytes += kWords[generator() % 8];
  }
  bytes.resize(size);
  return bytes;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

// Each entry becomes a calloc'd item with only the two names set, so size and attributes start at
// zero for the scanner to fill.
void StartRun(const std::vector<RequestEntry>& entries) {
  ResetPipeline();
  g_pipeline.requestEntries =
      static_cast<ArchiveItem**>(calloc(entries.size(), sizeof(ArchiveItem*)));
  g_pipeline.requestCount = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    ArchiveItem* item = static_cast<ArchiveItem*>(calloc(1, sizeof(ArchiveItem)));
    item->sourcePath = Duplicate(entries[i].sourcePath);
    item->entryName = Duplicate(entries[i].entryName);
    g_pipeline.requestEntries[i] = item;
  }
  g_pipeline.startTick = GetTickCount64();
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine) {
  HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
  EXPECT_NE(thread, nullptr);
  return thread;
}

void JoinThread(HANDLE thread) {
  if (thread == nullptr) {
    return;
  }
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
}

std::vector<HANDLE> StartWorkers(int count) {
  std::vector<HANDLE> workers;
  for (int i = 0; i < count; ++i) {
    workers.push_back(StartThread(CompressionWorker));
  }
  return workers;
}

void JoinThreads(const std::vector<HANDLE>& threads) {
  for (HANDLE thread : threads) {
    JoinThread(thread);
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Standard error is captured only while the scanner thread runs, and is returned split into lines.
std::vector<std::string> RunScanner() {
  CapturedStream captured(2);
  JoinThread(StartThread(ScannerThread));
  return SplitLines(captured.Finish());
}

// The snapshot copies every field under the lock, so tests compare it while no thread changes the
// list.
std::vector<ListedItem> ListedItems() {
  std::vector<ListedItem> listed;
  EnterCriticalSection(&g_pipeline.lock);
  for (uint64_t i = 0; i < g_pipeline.itemCount; ++i) {
    const ArchiveItem* item = g_pipeline.items[i];
    listed.push_back({item->sourcePath, item->entryName, item->size, item->lastWriteTime,
                      item->modifiedTime, item->attributes, item->isFolder});
  }
  LeaveCriticalSection(&g_pipeline.lock);
  return listed;
}

ScanEnd ParseScanEnd(const std::string& line) {
  // Numbers must have no leading zeros; elapsedMs is matched but not kept.
  static const std::regex kFormat(
      "SCAN_END elapsedMs=(0|[1-9][0-9]*) entries=(0|[1-9][0-9]*) bytes=(0|[1-9][0-9]*) "
      "status=(complete|error)");
  // If the line does not match, parsed stays false.
  ScanEnd end;
  std::smatch match;
  if (std::regex_match(line, match, kFormat)) {
    end.parsed = true;
    end.entries = std::stoull(match[2]);
    end.bytes = std::stoull(match[3]);
    end.status = match[4];
  }
  return end;
}

namespace {

// Under the lock: the claim invariant that the workers must keep at all times.
void CheckWindow(WriterRecord* record) {
  const uint64_t claimed = g_pipeline.nextClaim;
  const uint64_t writer = g_pipeline.writerIndex;
  // Valid means writerIndex <= nextClaim <= writerIndex + RING_SLOTS and nextClaim <= itemCount:
  // with the writer at 10, claims may reach only 10 + RING_SLOTS.
  if (claimed < writer || claimed > writer + RING_SLOTS || claimed > g_pipeline.itemCount) {
    record->windowBroken = true;
  }
  // Records the most items ever claimed ahead of the writer, so tests can see whether the workers
  // filled the ring.
  if (claimed >= writer && claimed - writer > record->widestWindow) {
    record->widestWindow = claimed - writer;
  }
}

// True when workers can claim nothing more: every slot ahead of the writer is claimed, or the scan
// is done and every item is claimed.
bool WindowFull() {
  const uint64_t edge = g_pipeline.writerIndex + RING_SLOTS;
  return g_pipeline.nextClaim >= edge ||
         (g_pipeline.scanDone != 0 && g_pipeline.nextClaim >= g_pipeline.itemCount);
}

}  // namespace

WriterRecord PlayWriter(bool slow) {
  WriterRecord record;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  EnterCriticalSection(&g_pipeline.lock);
  // j is the next item the writer takes, so slots are drained strictly in item order.
  for (uint64_t j = 0;;) {
    CheckWindow(&record);
    // A broken window can leave a slot that is never posted; no point waiting for it.
    if (record.windowBroken || (g_pipeline.scanDone != 0 && j >= g_pipeline.itemCount)) {
      break;
    }
    CompressedSlot& slot = g_pipeline.ring[j % RING_SLOTS];
    // Ready only when the item exists and its worker has posted the slot.
    const bool available = j < g_pipeline.itemCount && slot.ready != 0;
    // A slow writer also holds back until the window is full, to drive the workers into a full
    // ring.
    if (!available || (slow && !WindowFull())) {
      if (std::chrono::steady_clock::now() > deadline) {
        record.timedOut = true;
        break;
      }
      // The 200 ms timeout rechecks the deadline even if no wake comes.
      SleepConditionVariableCS(&g_pipeline.cond, &g_pipeline.lock, 200);
      continue;
    }
    TakenSlot taken;
    taken.hasData = slot.data != nullptr;
    if (slot.data != nullptr) {
      taken.data.assign(reinterpret_cast<const char*>(slot.data), slot.length);
    }
    taken.length = slot.length;
    taken.crc = slot.crc;
    taken.stored = slot.stored;
    taken.failed = slot.failed;
    record.slots.push_back(std::move(taken));
    free(slot.data);
    // Zeroing clears ready, so item j + RING_SLOTS, which reuses this slot, is not taken before
    // its own post.
    slot = CompressedSlot{};
    ++j;
    g_pipeline.writerIndex = j;
    // Wakes every waiter, since workers waiting for room share this condition variable with other
    // waiters.
    WakeAllConditionVariable(&g_pipeline.cond);
  }
  LeaveCriticalSection(&g_pipeline.lock);
  return record;
}

WriterRecord CompressWithWorkers(int count) {
  const std::vector<HANDLE> workers = StartWorkers(count);
  WriterRecord record = PlayWriter(false);
  if (record.timedOut || record.windowBroken) {
    // Telling the workers to stop lets the join below finish after a failed drain.
    RequestStop();
  }
  JoinThreads(workers);
  EXPECT_FALSE(record.timedOut);
  EXPECT_FALSE(record.windowBroken);
  return record;
}

WriterRecord ScanThenCompress(const TempTree& tree, const std::vector<std::string>& names,
                              int workers, const std::function<void()>& afterScan) {
  std::vector<RequestEntry> entries;
  for (const std::string& name : names) {
    entries.push_back({tree.Path(name), name});
  }
  StartRun(entries);
  // The scanner is expected to write exactly one line to standard error.
  EXPECT_EQ(RunScanner().size(), 1u);
  EXPECT_EQ(g_pipeline.itemCount, names.size());
  // Runs between scan and compression, so tests can change the files the scanner has already
  // listed.
  afterScan();
  return CompressWithWorkers(workers);
}

void RequestStop() {
  EnterCriticalSection(&g_pipeline.lock);
  g_pipeline.stop = 1;
  WakeAllConditionVariable(&g_pipeline.cond);
  LeaveCriticalSection(&g_pipeline.lock);
}

// ready is called only with the lock held; the result reports whether it held before the deadline.
bool WaitUnderLock(bool (*ready)()) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  EnterCriticalSection(&g_pipeline.lock);
  bool reached = ready();
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    SleepConditionVariableCS(&g_pipeline.cond, &g_pipeline.lock, 200);
    reached = ready();
  }
  LeaveCriticalSection(&g_pipeline.lock);
  return reached;
}

uint32_t ZlibCrc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

bool ZlibInflateRaw(const std::string& deflated, size_t expectedSize, std::string* out) {
  z_stream stream{};
  // Window bits of -15 select raw deflate, with no zlib header or trailer.
  if (inflateInit2(&stream, -15) != Z_OK) {
    return false;
  }
  // One byte beyond the expected size, so output that is too long cannot end the stream and the
  // check below fails.
  out->assign(expectedSize + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  stream.next_out = reinterpret_cast<Bytef*>(out->data());
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = inflate(&stream, Z_FINISH);
  out->resize(stream.total_out);
  // Whole only when the stream ended and no input remained, so trailing bytes also fail.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}
