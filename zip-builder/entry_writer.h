// Entries whose bytes are already in memory: folders and small files from their slot.
#pragma once

#include <stdint.h>

#include "pipeline_state.h"

struct mz_zip_file_s;

// The largest deflated size that a 32-bit size field holds; 0xFFFFFFFF itself is the mark
// that sends a reader to the ZIP64 field.
constexpr uint64_t ZIP32_SIZE_LIMIT = 0xFFFFFFFEull;

// Level-0 deflate of n bytes takes at most 11 bits per byte plus a fixed overhead: the
// streamed entry uses isa-l's default Huffman table, whose longest literal code is 11
// bits, and a match (4 to 258 bytes at level 0) costs at most 2 bits of length code and
// 19 of distance code and extra bits, 5.25 bits a byte at worst. The overhead is the
// table's block header (110 bytes), the end-of-block code and the final padding, well
// under the 4 KiB allowed here. Random data takes 9.83 bits a byte, and data made only of
// the 110 byte values with 11-bit codes comes close to the bound.
constexpr uint64_t DEFLATE_BITS_PER_BYTE = 11;
constexpr uint64_t DEFLATE_OVERHEAD_BYTES = 4096;

// From this size on a file's deflated form may not fit ZIP32_SIZE_LIMIT (3,123,609,599
// bytes), so its entry is opened with ZIP64 forced: the local header is written before the
// deflated size is known and cannot grow a ZIP64 field afterwards.
constexpr uint64_t ZIP64_FROM_SIZE =
    (ZIP32_SIZE_LIMIT + 1 - DEFLATE_OVERHEAD_BYTES) * 8 / DEFLATE_BITS_PER_BYTE;

// An entry whose local header starts here or later has its offset in a ZIP64 field of its
// central record (0xFFFFFFFF in the 32-bit field sends a reader there).
constexpr uint64_t ZIP64_FROM_OFFSET = 0xFFFFFFFFull;

// Fills the entry description that both entry writers hand to minizip-ng: version made
// by 20, the UTF-8 flag, the item's time and Windows attributes, and the ZIP64 choice for
// an entry opened next in `zip`. `name` must outlive the record until the entry is opened.
void FillEntryDescription(void* zip, const ArchiveItem* item, const char* name, uint16_t method,
                          uint32_t crc, int64_t compressedSize, int64_t uncompressedSize,
                          mz_zip_file_s* info);

// Opens the entry that `info` describes in raw mode: the caller writes deflated or stored
// bytes and gives the CRC-32 and sizes at the close. An entry that starts at exactly
// 0xFFFFFFFF also gets its offset in its local ZIP64 field. minizip-ng's result.
int32_t OpenRawEntry(void* zip, mz_zip_file_s* info);

// 0 when the entry was written and closed; 1 on failure (after its own line, except
// when a folder name cannot be allocated).
int WriteBufferedEntry(void* zip, const ArchiveItem* item, const CompressedSlot* slot);
