#include "streamed_entry.h"

#include <isa-l.h>
#include <mz.h>
#include <mz_zip.h>
#include <stdlib.h>

#include "entry_writer.h"
#include "report_lines.h"
#include "text_conversion.h"

static uint64_t FileSizeOf(const BY_HANDLE_FILE_INFORMATION* info) {
  return ((uint64_t)info->nFileSizeHigh << 32) | info->nFileSizeLow;
}

static uint64_t LastWriteOf(const BY_HANDLE_FILE_INFORMATION* info) {
  return ((uint64_t)info->ftLastWriteTime.dwHighDateTime << 32) |
         info->ftLastWriteTime.dwLowDateTime;
}

// The compression workers' tests: still the plain file of the size and time the scan saw.
static bool MatchesScan(HANDLE file, const ArchiveItem* item, uint64_t* fileSize) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  *fileSize = FileSizeOf(&info);
  if (*fileSize != item->size) return false;
  return LastWriteOf(&info) == item->lastWriteTime;
}

static bool RunEnding() {
  EnterCriticalSection(&g_pipeline.lock);
  bool ending = g_pipeline.stop || g_pipeline.scanFailed;
  LeaveCriticalSection(&g_pipeline.lock);
  return ending;
}

// Reads, checksums and deflates the open file into the open entry, one chunk per step.
// 0 at the end of the deflate stream; 1 after its own line, or with none when the run
// is ending.
static int StreamFile(void* zip, HANDLE file, uint64_t size, uint64_t compressedLimit,
                      uint8_t* input, uint8_t* output, isal_zstream* stream, uint32_t* crc,
                      uint64_t* bytesRead, int64_t* compressedTotal) {
  for (;;) {
    if (RunEnding()) return 1;

    if (stream->avail_in == 0 && *bytesRead < size) {
      uint64_t remaining = size - *bytesRead;
      DWORD request = remaining < STREAM_CHUNK_BYTES ? (DWORD)remaining : STREAM_CHUNK_BYTES;
      DWORD delivered = 0;
      int code = ReadFile(file, input, request, &delivered, nullptr) ? (int)delivered : -1;
      if (code <= 0) {
        ReportZipError("source_read", code);
        return 1;
      }
      *crc = crc32_gzip_refl(*crc, input, (uint64_t)code);
      stream->next_in = input;
      stream->avail_in = (uint32_t)code;
      *bytesRead += (uint64_t)code;
    }

    stream->end_of_stream = *bytesRead == size ? 1 : 0;
    stream->next_out = output;
    stream->avail_out = STREAM_CHUNK_BYTES;

    int result = isal_deflate(stream);
    if (result != COMP_OK) {
      ReportZipError("isal_stream", result);
      return 1;
    }

    int32_t produced = (int32_t)(STREAM_CHUNK_BYTES - stream->avail_out);
    // An entry opened without ZIP64 cannot record more; rather than write an entry whose
    // local header holds a size cut to 32 bits, the run fails here.
    if ((uint64_t)*compressedTotal + (uint64_t)produced > compressedLimit) {
      ReportZipError("zip_write", -1);
      return 1;
    }
    if (produced > 0) {
      if (mz_zip_entry_write(zip, output, produced) != produced) {
        ReportZipError("zip_write", -1);
        return 1;
      }
      *compressedTotal += produced;
    }

    EmitProgress(*bytesRead - stream->avail_in, 0);

    if (stream->internal_state.state == ZSTATE_END) return 0;
  }
}

int WriteStreamedEntry(void* zip, const ArchiveItem* item) {
  WCHAR* longPath = Utf8ToLongPath(item->sourcePath);
  if (longPath == nullptr) {
    ReportZipError("source_open", -1);
    return 1;
  }
  HANDLE file = CreateFileW(longPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  free(longPath);
  if (file == INVALID_HANDLE_VALUE) {
    ReportZipError("source_open", -1);
    return 1;
  }

  uint64_t fileSize = 0;
  if (!MatchesScan(file, item, &fileSize)) {
    CloseHandle(file);
    ReportZipError("source_changed", -1);
    return 1;
  }

  uint8_t* input = (uint8_t*)malloc(STREAM_CHUNK_BYTES);
  uint8_t* output = (uint8_t*)malloc(STREAM_CHUNK_BYTES);
  isal_zstream* stream = (isal_zstream*)malloc(sizeof(isal_zstream));
  int result = 1;
  if (input == nullptr || output == nullptr || stream == nullptr) {
    ReportZipError("memory", -1);
  } else {
    // Always deflate, even when it does not shrink the data: the sizes are only known
    // once the whole file has gone through, too late to fall back to storing it.
    mz_zip_file info;
    FillEntryDescription(zip, item, item->entryName, MZ_COMPRESS_METHOD_DEFLATE, 0, 0,
                         (int64_t)fileSize, &info);
    int32_t opened = OpenRawEntry(zip, &info);
    if (opened != MZ_OK) {
      ReportZipError("entry_open", opened);
    } else {
      isal_deflate_init(stream);
      stream->next_in = nullptr;
      stream->avail_in = 0;
      stream->next_out = nullptr;
      stream->avail_out = 0;
      stream->level = 0;
      stream->gzip_flag = IGZIP_DEFLATE;

      uint32_t crc = 0;
      uint64_t bytesRead = 0;
      int64_t compressedTotal = 0;
      const uint64_t compressedLimit =
          info.zip64 == MZ_ZIP64_FORCE ? (uint64_t)INT64_MAX : ZIP32_SIZE_LIMIT;
      if (StreamFile(zip, file, item->size, compressedLimit, input, output, stream, &crc,
                     &bytesRead, &compressedTotal) == 0) {
        uint64_t sizeAfter = 0;
        if (!MatchesScan(file, item, &sizeAfter) || bytesRead != sizeAfter) {
          ReportZipError("source_changed", -1);
        } else {
          int32_t closed = mz_zip_entry_write_close(zip, crc, compressedTotal, (int64_t)bytesRead);
          if (closed != MZ_OK) {
            ReportZipError("entry_close", closed);
          } else {
            result = 0;
          }
        }
      }
    }
  }

  free(input);
  free(output);
  free(stream);
  CloseHandle(file);
  return result;
}
