#pragma once

#include "win32.h"

// Turns the request entries into items and walks every folder breadth-first.
DWORD WINAPI ScannerThread(LPVOID parameter);
