// Entries of files larger than SMALL_FILE_LIMIT, read and deflated in 1 MiB steps.
#pragma once

#include "pipeline_state.h"

// 0 when the entry is complete and closed; 1 on failure (after its own line) or when
// the run was found ending (no line).
int WriteStreamedEntry(void* zip, const ArchiveItem* item);
