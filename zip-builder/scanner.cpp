#include "scanner.h"

DWORD WINAPI ScannerThread(LPVOID) { return 0; }
