/*
 * Keeps the one shared pipeline state and lets the scanner add items to it. An item passes the
 * name-length test, then, under the lock, the item-count, metadata and byte-total limits. The
 * pointer array grows by doubling, and the item is published and waiters woken in the same locked
 * step.
 */
#include "pipeline_state.h"

#include <stdlib.h>
#include <string.h>

#include "report_lines.h"

PipelineState g_pipeline;

int AppendArchiveItem(ArchiveItem* item) {
  // Tested first and without the lock: the ZIP format stores a name's length in 16 bits.
  const size_t nameLength = strlen(item->entryName);
  if (nameLength >= ENTRY_NAME_LIMIT) {
    ReportZipError("zip_name_too_long", -1);
    return 1;
  }
  const size_t sourceLength = strlen(item->sourcePath);

  EnterCriticalSection(&g_pipeline.lock);
  const uint64_t metadata =
      g_pipeline.metadataBytes + nameLength + sourceLength + METADATA_BYTES_PER_ITEM;
  // The byte test is a subtraction so it cannot overflow: discoveredBytes only grows after passing
  // it, so it never exceeds BYTE_TOTAL_LIMIT.
  if (g_pipeline.itemCount >= ITEM_LIMIT || metadata > METADATA_LIMIT ||
      item->size > BYTE_TOTAL_LIMIT - g_pipeline.discoveredBytes) {
    LeaveCriticalSection(&g_pipeline.lock);
    ReportZipError("metadata_limit", -1);
    return 1;
  }
  if (g_pipeline.itemCount == g_pipeline.itemCapacity) {
    // Capacity runs 4096, 8192, 16384 and so on, and ITEM_LIMIT keeps it at most 2,097,152.
    const uint64_t capacity =
        g_pipeline.itemCapacity == 0 ? INITIAL_ITEM_CAPACITY : g_pipeline.itemCapacity * 2;
    ArchiveItem** grown = static_cast<ArchiveItem**>(
        realloc(g_pipeline.items, static_cast<size_t>(capacity) * sizeof(ArchiveItem*)));
    // A failed realloc leaves the old array and count as they were.
    if (grown == nullptr) {
      LeaveCriticalSection(&g_pipeline.lock);
      ReportZipError("memory", -1);
      return 1;
    }
    g_pipeline.items = grown;
    g_pipeline.itemCapacity = capacity;
  }
  g_pipeline.items[g_pipeline.itemCount] = item;
  g_pipeline.itemCount += 1;
  g_pipeline.metadataBytes = metadata;
  g_pipeline.discoveredBytes += item->size;
  if (item->isFolder == 0) {
    g_pipeline.discoveredFiles += 1;
  }
  // Workers wait for items and the writer for slots; both must see the new item.
  WakeAllConditionVariable(&g_pipeline.cond);
  LeaveCriticalSection(&g_pipeline.lock);
  return 0;
}

void FreeArchiveItem(ArchiveItem* item) {
  if (item == nullptr) {
    return;
  }
  free(item->sourcePath);
  free(item->entryName);
  free(item);
}
