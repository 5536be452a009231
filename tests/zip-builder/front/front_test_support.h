// Helpers for the unit tests of vemra-zip's front half: capturing what the code under test
// writes to a standard stream, and giving each test a fresh pipeline state.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pipeline_state.h"

// Sends file descriptor 1 or 2 to a temporary file until Finish().
class CapturedStream {
 public:
  explicit CapturedStream(int fd) : fd_(fd) {
    fflush(Stream());
    file_ = tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() { Finish(); }

  std::string Finish() {
    if (file_ == nullptr) {
      return text_;
    }
    fflush(Stream());
    dup2(saved_, fd_);
    close(saved_);
    rewind(file_);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file_)) > 0) {
      text_.append(buffer, got);
    }
    fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  FILE* Stream() const { return fd_ == 1 ? stdout : stderr; }

  int fd_;
  int saved_ = -1;
  FILE* file_ = nullptr;
  std::string text_;
};

// Frees what the previous test left in g_pipeline and zeroes every field but the lock and
// the condition variable, which are initialised once for the whole process, as in wmain.
inline void ResetPipeline() {
  static const bool initialised = [] {
    InitializeCriticalSection(&g_pipeline.lock);
    InitializeConditionVariable(&g_pipeline.cond);
    return true;
  }();
  (void)initialised;
  // Tests may set the counters without an array behind them.
  for (uint64_t i = 0; g_pipeline.items != nullptr && i < g_pipeline.itemCount; ++i) {
    FreeArchiveItem(g_pipeline.items[i]);
  }
  free(g_pipeline.items);
  for (uint64_t i = 0; g_pipeline.requestEntries != nullptr && i < g_pipeline.requestCount; ++i) {
    FreeArchiveItem(g_pipeline.requestEntries[i]);
  }
  free(g_pipeline.requestEntries);
  for (CompressedSlot& slot : g_pipeline.ring) {
    free(slot.data);
  }
  constexpr size_t kFirstPlainField = offsetof(PipelineState, requestEntries);
  static_assert(kFirstPlainField > offsetof(PipelineState, cond));
  memset(reinterpret_cast<char*>(&g_pipeline) + kFirstPlainField, 0,
         sizeof(PipelineState) - kFirstPlainField);
}

// A complete item as the scanner would append it; FreeArchiveItem can release it.
inline ArchiveItem* MakeItem(const std::string& source, const std::string& entry, uint64_t size = 0,
                             bool folder = false) {
  ArchiveItem* item = static_cast<ArchiveItem*>(calloc(1, sizeof(ArchiveItem)));
  item->sourcePath = strdup(source.c_str());
  item->entryName = strdup(entry.c_str());
  item->size = size;
  item->isFolder = folder ? 1 : 0;
  item->attributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  return item;
}
