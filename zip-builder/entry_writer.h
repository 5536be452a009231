// Entries whose bytes are already in memory: folders and small files from their slot.
#pragma once

#include "pipeline_state.h"

// 0 when the entry was written and closed; 1 on failure (after its own line, except
// when a folder name cannot be allocated).
int WriteBufferedEntry(void* zip, const ArchiveItem* item, const CompressedSlot* slot);
