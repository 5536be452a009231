// The compression workers: side by side and ahead of the writer, they read each small
// file whole, make sure it is still what the scanner saw, and deflate it in one call
// into the ring slot of its index. They print nothing; a failed slot is reported by
// the writer when it gets there.
#include "compression_workers.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <stdint.h>
#include <stdlib.h>

#include "pipeline_state.h"
#include "text_conversion.h"

namespace {

CompressedSlot FailedSlot() {
  CompressedSlot slot{};
  slot.failed = 1;
  return slot;
}

CompressedSlot DataSlot(uint8_t* data, uint64_t length, uint32_t crc, uint32_t stored) {
  CompressedSlot slot{};
  slot.data = data;
  slot.length = length;
  slot.crc = crc;
  slot.stored = stored;
  return slot;
}

// Takes the next index, but only inside the ring window, so that slot k mod RING_SLOTS
// is always empty when item k is claimed. False: stop was set, or the scan is done and
// every item has been claimed.
bool ClaimItem(uint64_t* index, const ArchiveItem** item) {
  EnterCriticalSection(&g_pipeline.lock);
  for (;;) {
    if (g_pipeline.stop != 0) {
      LeaveCriticalSection(&g_pipeline.lock);
      return false;
    }
    const uint64_t k = g_pipeline.nextClaim;
    if (k >= g_pipeline.writerIndex + RING_SLOTS ||
        (k >= g_pipeline.itemCount && g_pipeline.scanDone == 0)) {
      SleepConditionVariableCS(&g_pipeline.cond, &g_pipeline.lock, INFINITE);
      continue;
    }
    if (k >= g_pipeline.itemCount) {
      LeaveCriticalSection(&g_pipeline.lock);
      return false;
    }
    g_pipeline.nextClaim = k + 1;
    *index = k;
    *item = g_pipeline.items[k];
    LeaveCriticalSection(&g_pipeline.lock);
    return true;
  }
}

void PostSlot(uint64_t index, const CompressedSlot& slot) {
  EnterCriticalSection(&g_pipeline.lock);
  CompressedSlot& target = g_pipeline.ring[index % RING_SLOTS];
  target = slot;
  target.ready = 1;
  WakeAllConditionVariable(&g_pipeline.cond);
  LeaveCriticalSection(&g_pipeline.lock);
}

// The run is ending: nothing read from here on would be written.
bool ReadingCancelled() {
  EnterCriticalSection(&g_pipeline.lock);
  const bool cancelled = g_pipeline.stop != 0 || g_pipeline.scanFailed != 0;
  LeaveCriticalSection(&g_pipeline.lock);
  return cancelled;
}

// Still a plain file, of the size and last-write time that the scan found.
bool MatchesScan(HANDLE file, const ArchiveItem* item) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) {
    return false;
  }
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
      0) {
    return false;
  }
  const uint64_t size =
      (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  const uint64_t lastWriteTime =
      (static_cast<uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime;
  return size == item->size && lastWriteTime == item->lastWriteTime;
}

// The whole file, checked against the scan before and after the read; null when it
// cannot be read whole or is no longer the file that was scanned.
uint8_t* ReadUnchangedFile(const ArchiveItem* item) {
  WCHAR* longPath = Utf8ToLongPath(item->sourcePath);
  if (longPath == nullptr) {
    return nullptr;
  }
  // A reparse point is opened itself, never followed, so the checks below see it.
  HANDLE file = CreateFileW(longPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  free(longPath);
  if (file == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(item->size != 0 ? item->size : 1));
  if (buffer == nullptr) {
    CloseHandle(file);
    return nullptr;
  }
  if (!MatchesScan(file, item)) {
    free(buffer);
    CloseHandle(file);
    return nullptr;
  }
  // Each call asks for everything still missing, so a file usually takes one read.
  uint64_t bytesRead = 0;
  while (bytesRead < item->size) {
    if (ReadingCancelled()) {
      break;
    }
    DWORD count = 0;
    if (!ReadFile(file, buffer + bytesRead, static_cast<DWORD>(item->size - bytesRead), &count,
                  nullptr) ||
        count == 0) {
      break;
    }
    bytesRead += count;
  }
  if (bytesRead != item->size) {
    CloseHandle(file);
    free(buffer);
    return nullptr;
  }
  // A file that grew while it was read is caught here, by its new size.
  const bool unchanged = MatchesScan(file, item);
  CloseHandle(file);
  if (!unchanged) {
    free(buffer);
    return nullptr;
  }
  return buffer;
}

// CRC and one-call raw deflate of a file's bytes; takes ownership of `input`. The raw
// bytes are posted unchanged, without a copy, when deflate does not make them smaller.
CompressedSlot CompressFile(isal_zstream* stream, uint8_t* input, uint64_t size) {
  const uint32_t crc = crc32_gzip_refl(0, input, size);
  const uint64_t capacity = size + size / 8 + 1024;
  uint8_t* output = static_cast<uint8_t*>(malloc(capacity));
  if (output == nullptr) {
    free(input);
    return FailedSlot();
  }
  // Level 0 needs no level buffer; everything else keeps the values the init gave it.
  isal_deflate_stateless_init(stream);
  stream->level = 0;
  stream->gzip_flag = IGZIP_DEFLATE;
  stream->end_of_stream = 1;
  stream->next_in = input;
  stream->avail_in = static_cast<uint32_t>(size);
  stream->next_out = output;
  stream->avail_out = static_cast<uint32_t>(capacity);
  const int result = isal_deflate_stateless(stream);
  if (result == STATELESS_OVERFLOW) {
    free(output);
    return DataSlot(input, size, crc, 1);
  }
  if (result == COMP_OK) {
    const uint64_t produced = capacity - stream->avail_out;
    if (produced < size) {
      free(input);
      return DataSlot(output, produced, crc, 0);
    }
    free(output);
    return DataSlot(input, size, crc, 1);
  }
  free(input);
  free(output);
  return FailedSlot();
}

CompressedSlot PrepareItem(isal_zstream* stream, const ArchiveItem* item) {
  // Without a stream nothing can be prepared; failing the slot ends the run when the
  // writer reaches it, instead of leaving the writer to wait for it forever.
  if (stream == nullptr) {
    return FailedSlot();
  }
  // Folders are written by the writer itself, larger files streamed by it.
  if (item->isFolder != 0 || item->size > SMALL_FILE_LIMIT) {
    return CompressedSlot{};
  }
  uint8_t* input = ReadUnchangedFile(item);
  if (input == nullptr) {
    return FailedSlot();
  }
  return CompressFile(stream, input, item->size);
}

}  // namespace

DWORD WINAPI CompressionWorker(LPVOID) {
  // One stream per worker, reset for every file by the stateless init.
  isal_zstream* stream = static_cast<isal_zstream*>(malloc(sizeof(isal_zstream)));
  uint64_t index = 0;
  const ArchiveItem* item = nullptr;
  while (ClaimItem(&index, &item)) {
    PostSlot(index, PrepareItem(stream, item));
  }
  free(stream);
  return 0;
}
