#include "entry_writer.h"

#include <mz.h>
#include <mz_strm.h>
#include <mz_zip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "report_lines.h"

// The instant of a local date and time; -1 when the C library cannot represent it.
static time_t LocalInstant(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // The zone's own rules say whether summer time applies: January is summer in the south.
  fields.tm_isdst = -1;
  return mktime(&fields);
}

// minizip-ng makes the DOS date from the local time and keeps the year modulo its range,
// so a time outside 1980-01-01 00:00:00 to 2107-12-31 23:59:58 local would come out as
// another date (1975 as 2075, 1970-01-01 as no valid date, 2108 as 1980). Such a time
// gets the nearer end of the range instead. The zone does not change during a run, so the
// two ends are worked out once.
static time_t WithinDosDateRange(int64_t modifiedTime) {
  static const time_t earliest = LocalInstant(1980, 1, 1, 0, 0, 0);
  static const time_t latest = LocalInstant(2107, 12, 31, 23, 59, 58);
  if (earliest != (time_t)-1 && modifiedTime < earliest) return earliest;
  if (latest != (time_t)-1 && modifiedTime > latest) return latest;
  return (time_t)modifiedTime;
}

// Host 0 (MS-DOS) in the high byte says the external attributes are Windows ones;
// 20 in the low byte is ZIP 2.0.
constexpr uint16_t VERSION_MADE_BY = 20;
// Level 1 makes minizip-ng mark deflated entries with the super-fast option bits.
constexpr int16_t ENTRY_COMPRESS_LEVEL = 1;
constexpr uint8_t ENTRY_RAW = 1;

// Where the next entry's local header goes; -1 when the stream cannot tell.
static int64_t NextEntryOffset(void* zip) {
  void* stream = nullptr;
  if (mz_zip_get_stream(zip, &stream) != MZ_OK || stream == nullptr) return -1;
  return mz_stream_tell(stream);
}

static int16_t Zip64Choice(void* zip, const ArchiveItem* item) {
  if (item->size >= ZIP64_FROM_SIZE) return MZ_ZIP64_FORCE;
  const int64_t offset = NextEntryOffset(zip);
  // From this offset on the central record needs ZIP64 for the offset. The local header
  // must then carry a ZIP64 field too: a reader that finds an extra field in only one of
  // the two headers compares their names and rejects every non-ASCII one.
  if (offset >= 0 && (uint64_t)offset >= ZIP64_FROM_OFFSET) return MZ_ZIP64_FORCE;
  // Left to itself the library gives every empty file a ZIP64 field in its local header,
  // which some readers refuse.
  if (item->size == 0 && !item->isFolder && offset >= 0) return MZ_ZIP64_DISABLE;
  return MZ_ZIP64_AUTO;
}

void FillEntryDescription(void* zip, const ArchiveItem* item, const char* name, uint16_t method,
                          uint32_t crc, int64_t compressedSize, int64_t uncompressedSize,
                          mz_zip_file_s* info) {
  memset(info, 0, sizeof(*info));
  info->version_madeby = VERSION_MADE_BY;
  info->flag = MZ_ZIP_FLAG_UTF8;
  info->compression_method = method;
  info->modified_date = WithinDosDateRange(item->modifiedTime);
  info->crc = crc;
  info->compressed_size = compressedSize;
  info->uncompressed_size = uncompressedSize;
  info->external_fa = item->attributes;
  info->filename = name;
  info->zip64 = Zip64Choice(zip, item);
}

// minizip-ng's ZIP64 field in a local header holds the two sizes only. For an entry whose
// local header starts at exactly 0xFFFFFFFF, that offset is also the value that marks the
// central record's offset field as moved to its ZIP64 field, and a reader that parses the
// local header with the central record's values in hand (libarchive, whenever it can
// seek) then looks for the offset in the local ZIP64 field too and stops at that entry.
// Such an entry's local field gets the offset after the sizes, where the central field has
// it. The library writes its ZIP64 field first and the description's own extra fields last,
// so this placeholder field (any unassigned id, 4 bytes of data) reserves the 8 bytes.
static const uint8_t OFFSET_ROOM[8] = {0x76, 0x70, 4, 0, 0, 0, 0, 0};
constexpr uint16_t ZIP64_SIZES_AND_OFFSET_BYTES = 8 + 8 + 8;

// Turns the last 28 bytes of the local header just written, the ZIP64 field with the two
// sizes and the placeholder, into one ZIP64 field with the sizes and `offset`, and keeps the
// placeholder out of the central record.
static int32_t PutOffsetInLocalZip64(void* zip, int64_t offset) {
  void* stream = nullptr;
  int32_t result = mz_zip_get_stream(zip, &stream);
  if (result != MZ_OK) return result;
  const int64_t headerEnd = mz_stream_tell(stream);
  const int64_t zip64Field = headerEnd - 4 - ZIP64_SIZES_AND_OFFSET_BYTES;
  result = mz_stream_seek(stream, zip64Field + 2, MZ_SEEK_SET);
  if (result == MZ_OK) result = mz_stream_write_uint16(stream, ZIP64_SIZES_AND_OFFSET_BYTES);
  if (result == MZ_OK) result = mz_stream_seek(stream, headerEnd - 8, MZ_SEEK_SET);
  if (result == MZ_OK) result = mz_stream_write_uint64(stream, (uint64_t)offset);
  if (result == MZ_OK) result = mz_stream_seek(stream, headerEnd, MZ_SEEK_SET);
  if (result == MZ_OK) result = mz_zip_entry_set_extrafield(zip, nullptr, 0);
  return result;
}

int32_t OpenRawEntry(void* zip, mz_zip_file_s* info) {
  const int64_t offset = NextEntryOffset(zip);
  const bool offsetIsTheMark = offset >= 0 && (uint64_t)offset == ZIP64_FROM_OFFSET;
  if (offsetIsTheMark) {
    info->extrafield = OFFSET_ROOM;
    info->extrafield_size = sizeof(OFFSET_ROOM);
  }
  int32_t result = mz_zip_entry_write_open(zip, info, ENTRY_COMPRESS_LEVEL, ENTRY_RAW, nullptr);
  if (result != MZ_OK || !offsetIsTheMark) return result;
  return PutOffsetInLocalZip64(zip, offset);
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
  FillEntryDescription(zip, item, item->isFolder ? folderName : item->entryName, method, slot->crc,
                       (int64_t)slot->length, (int64_t)item->size, &info);
  if (item->isFolder && folderName == nullptr) return 1;

  int32_t result = OpenRawEntry(zip, &info);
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
