#include "run_driver.h"

#include <mz.h>
#include <mz_strm.h>
#include <mz_strm_os.h>
#include <mz_zip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "buffered_output.h"
#include "compression_workers.h"
#include "entry_writer.h"
#include "pipeline_state.h"
#include "posix_native_path.h"
#include "report_lines.h"
#include "scanner.h"
#include "streamed_entry.h"
#include "text_conversion.h"
#include "win32.h"

namespace {

struct ArchiveObjects {
  void* fileStream;
  void* bufferedStream;
  void* zip;
};

struct PipelineThreads {
  HANDLE scanner;
  HANDLE workers[WORKER_COUNT];
  int workerCount;
};

// minizip-ng takes the output path in UTF-8: the long-path form, converted back. On
// POSIX its file stream calls the C library, which needs the native form of that path.
char* OutputPathForLibrary(const char* outputPath) {
  WCHAR* longPath = Utf8ToLongPath(outputPath);
  if (longPath == nullptr) return nullptr;
  char* utf8 = WideToUtf8(longPath);
  free(longPath);
#ifndef _WIN32
  if (utf8 != nullptr) {
    char* native = PosixNativePathFromUtf8(utf8);
    free(utf8);
    utf8 = native;
  }
#endif
  return utf8;
}

// A run that fails before its threads start ends at once; nothing is closed, only the
// objects' memory is returned.
void DeleteArchiveObjects(ArchiveObjects* archive) {
  mz_zip_delete(&archive->zip);
  mz_stream_delete(&archive->bufferedStream);
  mz_stream_delete(&archive->fileStream);
}

// 0 with the archive open for writing; 1 after its own line.
int OpenArchive(const char* outputPath, ArchiveObjects* archive) {
  archive->fileStream = mz_stream_os_create();
  archive->bufferedStream = CreateBufferedOutputStream();
  archive->zip = mz_zip_create();
  if (archive->fileStream == nullptr || archive->bufferedStream == nullptr ||
      archive->zip == nullptr) {
    DeleteArchiveObjects(archive);
    ReportZipError("memory", -1);
    return 1;
  }

  char* path = OutputPathForLibrary(outputPath);
  if (path == nullptr) {
    DeleteArchiveObjects(archive);
    ReportZipError("output_path", -1);
    return 1;
  }
  mz_stream_set_base(archive->bufferedStream, archive->fileStream);
  // Creates the file, or empties one that is already there.
  int32_t result =
      mz_stream_open(archive->bufferedStream, path, MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE);
  free(path);
  if (result != MZ_OK) {
    DeleteArchiveObjects(archive);
    ReportZipError("archive_open", result);
    return 1;
  }
  result = mz_zip_open(archive->zip, archive->bufferedStream, MZ_OPEN_MODE_WRITE);
  if (result != MZ_OK) {
    DeleteArchiveObjects(archive);
    ReportZipError("zip_open", result);
    return 1;
  }
  return 0;
}

// 0 when the root folder entry is written or there is none to write.
int WriteRootFolderEntry(void* zip, char* rootFolderName) {
  if (rootFolderName[0] == '\0') return 0;
  ArchiveItem item = {};
  item.entryName = rootFolderName;
  item.modifiedTime = _time64(nullptr);
  item.attributes = FILE_ATTRIBUTE_DIRECTORY;
  item.isFolder = 1;
  CompressedSlot slot = {};
  slot.stored = 1;
  return WriteBufferedEntry(zip, &item, &slot);
}

unsigned long long ElapsedMs() {
  return (unsigned long long)(GetTickCount64() - g_pipeline.startTick);
}

// 0 when the scanner and at least the first worker run; 1 after "thread_start".
int StartThreads(PipelineThreads* threads) {
  threads->scanner = CreateThread(nullptr, 0, ScannerThread, nullptr, 0, nullptr);
  if (threads->scanner == nullptr) {
    ReportZipError("thread_start", -1);
    return 1;
  }
  for (int i = 0; i < WORKER_COUNT; ++i) {
    HANDLE worker = CreateThread(nullptr, 0, CompressionWorker, nullptr, 0, nullptr);
    if (worker == nullptr) {
      if (i > 0) break;  // the run goes on with the workers that did start
      ReportZipError("thread_start", -1);
      return 1;
    }
    threads->workers[threads->workerCount++] = worker;
  }
  return 0;
}

// Writes the items in list order until the list ends after a finished scan (0) or the
// first failure (1).
int WriterLoop(void* zip) {
  for (uint64_t j = 0;; ++j) {
    EnterCriticalSection(&g_pipeline.lock);
    if (g_pipeline.scanFailed) {
      LeaveCriticalSection(&g_pipeline.lock);
      return 1;
    }
    CompressedSlot* shared = &g_pipeline.ring[j % RING_SLOTS];
    bool done = j >= g_pipeline.itemCount && g_pipeline.scanDone;
    while (!shared->ready && !done) {
      SleepConditionVariableCS(&g_pipeline.cond, &g_pipeline.lock, (DWORD)PROGRESS_INTERVAL_MS);
      LeaveCriticalSection(&g_pipeline.lock);
      EmitProgress(0, 0);
      EnterCriticalSection(&g_pipeline.lock);
      if (g_pipeline.scanFailed) {
        LeaveCriticalSection(&g_pipeline.lock);
        return 1;
      }
      done = j >= g_pipeline.itemCount && g_pipeline.scanDone;
    }
    if (done) {
      LeaveCriticalSection(&g_pipeline.lock);
      return 0;
    }
    CompressedSlot slot = *shared;
    const ArchiveItem* item = g_pipeline.items[j];
    LeaveCriticalSection(&g_pipeline.lock);

    if (slot.failed) {
      // The slot keeps its buffer; the shutdown frees the whole ring.
      ReportZipError("source_read_or_changed", -1);
      return 1;
    }

    int result = (item->isFolder || item->size <= SMALL_FILE_LIMIT)
                     ? WriteBufferedEntry(zip, item, &slot)
                     : WriteStreamedEntry(zip, item);
    if (result == 0) {
      if (!item->isFolder) {
        g_pipeline.bytesWritten += item->size;
        if (g_pipeline.filesWritten++ == 0) {
          fprintf(stderr, "FIRST_FILE_DONE elapsedMs=%llu bytes=%llu\n", ElapsedMs(),
                  (unsigned long long)item->size);
        }
      }
      EmitProgress(0, 0);
    }

    EnterCriticalSection(&g_pipeline.lock);
    free(shared->data);
    memset(shared, 0, sizeof(*shared));
    g_pipeline.writerIndex = j + 1;
    WakeAllConditionVariable(&g_pipeline.cond);
    LeaveCriticalSection(&g_pipeline.lock);

    if (result != 0) return 1;
  }
}

void StopAndJoin(PipelineThreads* threads) {
  EnterCriticalSection(&g_pipeline.lock);
  g_pipeline.stop = 1;
  WakeAllConditionVariable(&g_pipeline.cond);
  LeaveCriticalSection(&g_pipeline.lock);

  if (threads->scanner != nullptr) {
    WaitForSingleObject(threads->scanner, INFINITE);
    CloseHandle(threads->scanner);
  }
  for (int i = 0; i < threads->workerCount; ++i) {
    WaitForSingleObject(threads->workers[i], INFINITE);
    CloseHandle(threads->workers[i]);
  }
}

// Only the main thread is left when these run.
void FreeRingBuffers() {
  for (uint64_t i = 0; i < RING_SLOTS; ++i) {
    free(g_pipeline.ring[i].data);
    g_pipeline.ring[i].data = nullptr;
  }
}

void FreeItems() {
  for (uint64_t i = 0; i < g_pipeline.itemCount; ++i) FreeArchiveItem(g_pipeline.items[i]);
  free(g_pipeline.items);
  g_pipeline.items = nullptr;
  g_pipeline.itemCount = 0;
  for (uint64_t i = 0; i < g_pipeline.requestCount; ++i) {
    FreeArchiveItem(g_pipeline.requestEntries[i]);
  }
  free(g_pipeline.requestEntries);
  g_pipeline.requestEntries = nullptr;
  g_pipeline.requestCount = 0;
}

}  // namespace

int RunDriver(const char* outputPath, char* rootFolderName) {
  // The root entry never passes through the item list, so the list's name limit is
  // applied here, before the output is touched; the ZIP format would cut a longer name's
  // length to 16 bits.
  if (strlen(rootFolderName) >= ENTRY_NAME_LIMIT) {
    free(rootFolderName);
    ReportZipError("zip_name_too_long", -1);
    return 1;
  }
  ArchiveObjects archive = {};
  if (OpenArchive(outputPath, &archive) != 0) {
    free(rootFolderName);
    return 1;
  }

  int rootFailed = WriteRootFolderEntry(archive.zip, rootFolderName);
  free(rootFolderName);

  g_pipeline.startTick = GetTickCount64();
  fprintf(stderr, "PIPELINE_START codec=ISA-L level=0 workers=%d scan=metadata_only_overlapped\n",
          WORKER_COUNT);
  EmitProgress(0, 1);

  // From the pipeline start on, the run counts as failed until the writer loop completes.
  bool failed = true;
  bool completed = false;
  PipelineThreads threads = {};
  if (StartThreads(&threads) == 0 && rootFailed == 0) {
    completed = WriterLoop(archive.zip) == 0;
    failed = !completed;
  }

  StopAndJoin(&threads);
  FreeRingBuffers();
  fprintf(stderr, "ZIP_CLOSE_BEGIN elapsedMs=%llu\n", ElapsedMs());

  int32_t result = mz_zip_close(archive.zip);
  if (result != MZ_OK && completed) {
    ReportZipError("zip_close", result);
    failed = true;
  }
  mz_zip_delete(&archive.zip);
  result = mz_stream_close(archive.bufferedStream);
  if (result != MZ_OK && !failed) {
    ReportZipError("stream_close", result);
    failed = true;
  }
  mz_stream_delete(&archive.bufferedStream);
  mz_stream_delete(&archive.fileStream);

  if (!failed) {
    EmitProgress(0, 1);
    printf("DONE %llu %llu\n", (unsigned long long)g_pipeline.bytesWritten,
           (unsigned long long)g_pipeline.filesWritten);
    fflush(stdout);
  }

  FreeItems();
  return failed ? 1 : 0;
}
