#include "compression_workers.h"

DWORD WINAPI CompressionWorker(LPVOID) { return 0; }
