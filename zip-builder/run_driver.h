// The back half of wmain: archive open, root folder entry, threads, writer loop,
// shutdown. Takes ownership of rootFolderName. Returns the exit code, 0 or 1.
#pragma once

int RunDriver(const char* outputPath, char* rootFolderName);
