#pragma once

#include "win32.h"

// Claims items within the ring window, reads, checks and deflates small files.
DWORD WINAPI CompressionWorker(LPVOID parameter);
