// vemra-zip's line protocol on standard output and standard error.
#pragma once

#include <stdint.h>

// "ZIP_ERROR phase=%s code=%d errno=%d" on standard error. Any thread.
void ReportZipError(const char* phase, int code);

// PROGRESS (and for some forced reports DISCOVERED) on standard output, at most once
// per PROGRESS_INTERVAL_MS unless forced. Main thread only; called with the lock free.
void EmitProgress(uint64_t extra, int force);
