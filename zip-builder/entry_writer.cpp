#include "entry_writer.h"

#include <mz.h>
#include <mz_zip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report_lines.h"

// Host 0 (MS-DOS) in the high byte says the external attributes are Windows ones;
// 20 in the low byte is ZIP 2.0.
constexpr uint16_t VERSION_MADE_BY = 20;
constexpr uint64_t ZIP64_THRESHOLD = 0xFFFFFFFFull;
// Level 1 makes minizip-ng mark deflated entries with the super-fast option bits.
constexpr int16_t ENTRY_COMPRESS_LEVEL = 1;
constexpr uint8_t ENTRY_RAW = 1;

void FillEntryDescription(const ArchiveItem* item, const char* name, uint16_t method, uint32_t crc,
                          int64_t compressedSize, int64_t uncompressedSize, mz_zip_file_s* info) {
  memset(info, 0, sizeof(*info));
  info->version_madeby = VERSION_MADE_BY;
  info->flag = MZ_ZIP_FLAG_UTF8;
  info->compression_method = method;
  info->modified_date = (time_t)item->modifiedTime;
  info->crc = crc;
  info->compressed_size = compressedSize;
  info->uncompressed_size = uncompressedSize;
  info->external_fa = item->attributes;
  info->filename = name;
  // Below the threshold the library decides by itself; at it, the 32-bit size fields
  // could no longer tell a real size from the ZIP64 marker.
  info->zip64 = item->size >= ZIP64_THRESHOLD ? MZ_ZIP64_FORCE : MZ_ZIP64_AUTO;
}

int WriteBufferedEntry(void* zip, const ArchiveItem* item, const CompressedSlot* slot) {
  char* folderName = nullptr;
  if (item->isFolder) {
    // Exactly one "/" is added, whatever the name already ends with.
    size_t capacity = strlen(item->entryName) + 2;
    folderName = (char*)malloc(capacity);
    if (folderName != nullptr) snprintf(folderName, capacity, "%s/%s", item->entryName, "");
  }
  uint16_t method =
      (slot->stored || item->isFolder) ? MZ_COMPRESS_METHOD_STORE : MZ_COMPRESS_METHOD_DEFLATE;
  mz_zip_file info;
  FillEntryDescription(item, item->isFolder ? folderName : item->entryName, method, slot->crc,
                       (int64_t)slot->length, (int64_t)item->size, &info);
  if (item->isFolder && folderName == nullptr) return 1;

  int32_t result = mz_zip_entry_write_open(zip, &info, ENTRY_COMPRESS_LEVEL, ENTRY_RAW, nullptr);
  free(folderName);
  if (result != MZ_OK) {
    ReportZipError("zip_entry", result);
    return 1;
  }

  if (slot->length > 0) {
    // A slot holds at most SMALL_FILE_LIMIT bytes, so the length fits one write.
    int32_t written = mz_zip_entry_write(zip, slot->data, (int32_t)slot->length);
    if (written != (int32_t)slot->length) {
      ReportZipError("zip_entry", MZ_WRITE_ERROR);
      return 1;
    }
  }

  result = mz_zip_entry_write_close(zip, slot->crc, (int64_t)slot->length, (int64_t)item->size);
  if (result != MZ_OK) {
    ReportZipError("zip_entry", result);
    return 1;
  }
  return 0;
}
