// pipeline_bench: times the scanner thread and the compression workers on their own,
// driving the pipeline state directly with an instant writer, and a single-core loop of
// isa-l level 0 on the same bytes for comparison. One measurement per process, so run it
// a few times (the first scan warms the cache).
//
//   pipeline_bench make-tree DIR FOLDERS FILES   DIR/dNNN/fNNNN, 16 bytes each
//   pipeline_bench make-files DIR COUNT text|noise   COUNT files of exactly 4 MiB
//   pipeline_bench scan DIR                      scanner over DIR: items/s
//   pipeline_bench workers DIR                   4 workers over DIR's files: MB/s
//   pipeline_bench isal DIR                      CRC + one-call deflate on one core: MB/s
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compression_workers.h"
#include "pipeline_state.h"
#include "scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int MakeTree(const std::string& root, int folders, int files) {
  std::filesystem::create_directories(root);
  for (int d = 0; d < folders; ++d) {
    char folder[32];
    snprintf(folder, sizeof folder, "/d%03d", d);
    std::filesystem::create_directories(root + folder);
    for (int f = 0; f < files; ++f) {
      char name[32];
      snprintf(name, sizeof name, "/f%04d", f);
      std::ofstream(root + folder + name, std::ios::binary) << "0123456789abcdef";
    }
  }
  return 0;
}

int MakeFiles(const std::string& root, int count, const std::string& kind) {
  static const char* const kWords[] = {"archive ", "folder ", "entry ",  "deflate ",
                                       "ring ",    "slot ",   "worker ", "scan\n"};
  std::filesystem::create_directories(root);
  std::mt19937 generator(42);
  for (int i = 0; i < count; ++i) {
    std::string bytes;
    bytes.reserve(SMALL_FILE_LIMIT + 16);
    while (bytes.size() < SMALL_FILE_LIMIT) {
      if (kind == "noise") {
        bytes.push_back(static_cast<char>(generator() & 0xFF));
      } else {
        bytes += kWords[generator() % 8];
        if (generator() % 16 == 0) {
          bytes += std::to_string(generator());
        }
      }
    }
    bytes.resize(SMALL_FILE_LIMIT);
    char name[32];
    snprintf(name, sizeof name, "/%s%04d", kind.c_str(), i);
    std::ofstream(root + name, std::ios::binary).write(bytes.data(), bytes.size());
  }
  return 0;
}

// The state as the front half leaves it: one request entry for `root`.
void StartRun(const std::string& root) {
  InitializeCriticalSection(&g_pipeline.lock);
  InitializeConditionVariable(&g_pipeline.cond);
  ArchiveItem* entry = static_cast<ArchiveItem*>(calloc(1, sizeof(ArchiveItem)));
  entry->sourcePath = strdup(root.c_str());
  entry->entryName = strdup("root");
  g_pipeline.requestEntries = static_cast<ArchiveItem**>(calloc(1, sizeof(ArchiveItem*)));
  g_pipeline.requestEntries[0] = entry;
  g_pipeline.requestCount = 1;
  g_pipeline.startTick = GetTickCount64();
}

void Join(HANDLE thread) {
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

int Scan(const std::string& root) {
  StartRun(root);
  const Clock::time_point start = Clock::now();
  Join(CreateThread(nullptr, 0, ScannerThread, nullptr, 0, nullptr));
  const double seconds = SecondsSince(start);
  printf("scan: %llu items in %.3f s = %.0f items/s\n",
         static_cast<unsigned long long>(g_pipeline.itemCount), seconds,
         static_cast<double>(g_pipeline.itemCount) / seconds);
  return g_pipeline.scanFailed;
}

// Takes every slot as soon as it is posted, so the workers are the only limit.
int Workers(const std::string& root) {
  StartRun(root);
  Join(CreateThread(nullptr, 0, ScannerThread, nullptr, 0, nullptr));
  const uint64_t bytes = g_pipeline.discoveredBytes;
  const uint64_t count = g_pipeline.itemCount;

  const Clock::time_point start = Clock::now();
  std::vector<HANDLE> workers;
  for (int i = 0; i < WORKER_COUNT; ++i) {
    workers.push_back(CreateThread(nullptr, 0, CompressionWorker, nullptr, 0, nullptr));
  }
  uint64_t deflatedBytes = 0;
  uint64_t stored = 0;
  int failed = 0;
  EnterCriticalSection(&g_pipeline.lock);
  for (uint64_t j = 0; j < count; ++j) {
    CompressedSlot& slot = g_pipeline.ring[j % RING_SLOTS];
    while (slot.ready == 0) {
      SleepConditionVariableCS(&g_pipeline.cond, &g_pipeline.lock, INFINITE);
    }
    deflatedBytes += slot.length;
    stored += slot.stored;
    failed |= static_cast<int>(slot.failed);
    free(slot.data);
    slot = CompressedSlot{};
    g_pipeline.writerIndex = j + 1;
    WakeAllConditionVariable(&g_pipeline.cond);
  }
  LeaveCriticalSection(&g_pipeline.lock);
  for (HANDLE worker : workers) {
    Join(worker);
  }
  const double seconds = SecondsSince(start);
  printf(
      "workers: %d workers, %llu items, %.1f MB in %.3f s = %.1f MB/s (out %.1f MB, %llu stored)\n",
      WORKER_COUNT, static_cast<unsigned long long>(count), bytes / 1e6, seconds,
      bytes / 1e6 / seconds, deflatedBytes / 1e6, static_cast<unsigned long long>(stored));
  return failed;
}

// The same CRC and one-call deflate on the same bytes, in memory, on one core.
int IsalOneCore(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  isal_zstream* stream = static_cast<isal_zstream*>(malloc(sizeof(isal_zstream)));
  uint64_t bytes = 0;
  uint64_t out = 0;
  uint32_t crcs = 0;
  const Clock::time_point start = Clock::now();
  for (std::string& file : files) {
    uint8_t* input = reinterpret_cast<uint8_t*>(file.data());
    const uint64_t capacity = file.size() + file.size() / 8 + 1024;
    std::vector<uint8_t> output(capacity);
    crcs ^= crc32_gzip_refl(0, input, file.size());
    isal_deflate_stateless_init(stream);
    stream->level = 0;
    stream->gzip_flag = IGZIP_DEFLATE;
    stream->end_of_stream = 1;
    stream->next_in = input;
    stream->avail_in = static_cast<uint32_t>(file.size());
    stream->next_out = output.data();
    stream->avail_out = static_cast<uint32_t>(capacity);
    isal_deflate_stateless(stream);
    bytes += file.size();
    out += capacity - stream->avail_out;
  }
  const double seconds = SecondsSince(start);
  free(stream);
  printf("isal one core: %zu files, %.1f MB in %.3f s = %.1f MB/s (out %.1f MB, crc xor %08x)\n",
         files.size(), bytes / 1e6, seconds, bytes / 1e6 / seconds, out / 1e6, crcs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-tree" && argc == 5) {
    return MakeTree(argv[2], atoi(argv[3]), atoi(argv[4]));
  }
  if (mode == "make-files" && argc == 5) {
    return MakeFiles(argv[2], atoi(argv[3]), argv[4]);
  }
  if (mode == "scan" && argc == 3) {
    return Scan(argv[2]);
  }
  if (mode == "workers" && argc == 3) {
    return Workers(argv[2]);
  }
  if (mode == "isal" && argc == 3) {
    return IsalOneCore(argv[2]);
  }
  fprintf(stderr,
          "usage: pipeline_bench make-tree DIR FOLDERS FILES | make-files DIR COUNT text|noise |"
          " scan DIR | workers DIR | isal DIR\n");
  return 2;
}
