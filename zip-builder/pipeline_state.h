// The shared state of one vemra-zip run: the item list, the ring of slots between the
// compression workers and the writer, the flags and counters, and the one lock and
// condition variable that guard them.
#pragma once

#include <stdint.h>

#include "win32.h"

constexpr int WORKER_COUNT = 4;
constexpr uint64_t RING_SLOTS = 8;
constexpr uint64_t SMALL_FILE_LIMIT = 4194304;
constexpr uint32_t STREAM_CHUNK_BYTES = 1048576;
constexpr ULONGLONG PROGRESS_INTERVAL_MS = 200;

// Limits applied by AppendArchiveItem.
constexpr size_t ENTRY_NAME_LIMIT = 65535;  // names must be shorter than this
constexpr uint64_t ITEM_LIMIT = 2000000;
constexpr uint64_t METADATA_LIMIT = 536870912;
constexpr uint64_t METADATA_BYTES_PER_ITEM = 58;
constexpr uint64_t BYTE_TOTAL_LIMIT = 9223372036854775807ull;
constexpr uint64_t INITIAL_ITEM_CAPACITY = 4096;

struct ArchiveItem {
  char* sourcePath;
  char* entryName;
  uint64_t size;
  uint64_t lastWriteTime;
  int64_t modifiedTime;
  uint32_t attributes;
  uint32_t isFolder;
};

struct CompressedSlot {
  uint8_t* data;
  uint64_t length;
  uint32_t crc;
  uint32_t stored;
  uint32_t ready;
  uint32_t failed;
};

struct PipelineState {
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE cond;
  ArchiveItem** requestEntries;
  uint64_t requestCount;
  uint64_t startTick;
  int32_t scanFailed;
  CompressedSlot ring[RING_SLOTS];
  uint8_t scanDone;
  uint64_t itemCount;
  ArchiveItem** items;
  uint64_t bytesWritten;
  uint64_t filesWritten;
  uint64_t writerIndex;
  uint8_t stop;
  uint64_t lastProgressTick;
  uint64_t discoveredBytes;
  uint64_t discoveredFiles;
  uint64_t metadataBytes;
  uint64_t itemCapacity;
  uint64_t nextClaim;
};

// One per process, all zero at start.
extern PipelineState g_pipeline;

// Scanner thread only. 0: appended, the list owns the item. 1: refused after writing
// its own error line; the caller still owns the item.
int AppendArchiveItem(ArchiveItem* item);

// Frees an item and its two texts; null does nothing.
void FreeArchiveItem(ArchiveItem* item);
