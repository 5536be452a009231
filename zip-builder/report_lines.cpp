#include "report_lines.h"

#include <errno.h>
#include <stdio.h>

#include "pipeline_state.h"

void ReportZipError(const char* phase, int code) {
  fprintf(stderr, "ZIP_ERROR phase=%s code=%d errno=%d\n", phase, code, errno);
}

void EmitProgress(uint64_t extra, int force) {
  const ULONGLONG now = GetTickCount64();
  if (!force && now - g_pipeline.lastProgressTick < PROGRESS_INTERVAL_MS) {
    return;
  }
  g_pipeline.lastProgressTick = now;

  uint64_t totalBytes = 0;
  uint64_t totalFiles = 0;
  EnterCriticalSection(&g_pipeline.lock);
  // Totals only once they are final; a failed scan never has any.
  if (g_pipeline.scanDone && !g_pipeline.scanFailed) {
    totalBytes = g_pipeline.discoveredBytes;
    totalFiles = g_pipeline.discoveredFiles;
  }
  const uint64_t itemCount = g_pipeline.itemCount;
  LeaveCriticalSection(&g_pipeline.lock);

  printf("PROGRESS %llu %llu %llu %llu\n",
         static_cast<unsigned long long>(extra + g_pipeline.bytesWritten),
         static_cast<unsigned long long>(g_pipeline.filesWritten),
         static_cast<unsigned long long>(totalBytes), static_cast<unsigned long long>(totalFiles));
  fflush(stdout);
  // Without totals the reader still learns how far the scan has got.
  if (force && totalBytes == 0) {
    printf("DISCOVERED %zu\n", static_cast<size_t>(itemCount));
    fflush(stdout);
  }
}
