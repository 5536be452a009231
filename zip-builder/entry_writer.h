// Entries whose bytes are already in memory: folders and small files from their slot.
#pragma once

#include <stdint.h>

#include "pipeline_state.h"

struct mz_zip_file_s;

// Fills the entry description that both entry writers hand to minizip-ng: version made
// by 20, the UTF-8 flag, the item's time and Windows attributes, ZIP64 forced from
// 0xFFFFFFFF bytes on. `name` must outlive the record until the entry is opened.
void FillEntryDescription(const ArchiveItem* item, const char* name, uint16_t method, uint32_t crc,
                          int64_t compressedSize, int64_t uncompressedSize, mz_zip_file_s* info);

// 0 when the entry was written and closed; 1 on failure (after its own line, except
// when a folder name cannot be allocated).
int WriteBufferedEntry(void* zip, const ArchiveItem* item, const CompressedSlot* slot);
