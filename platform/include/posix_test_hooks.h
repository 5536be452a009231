// Seams for tests of code that runs on the platform layer. Never used by the deliverables.
#pragma once

#ifndef _WIN32
#include "win32.h"

// Replaces the clock behind GetTickCount64 for the calling process; null restores the
// monotonic clock.
void PosixSetTickCountSource(ULONGLONG (*source)(void));

#endif
