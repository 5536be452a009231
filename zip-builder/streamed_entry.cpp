#include "streamed_entry.h"

int WriteStreamedEntry(void*, const ArchiveItem*) { return 1; }
