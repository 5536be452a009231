#include "entry_writer.h"

int WriteBufferedEntry(void*, const ArchiveItem*, const CompressedSlot*) { return 1; }
