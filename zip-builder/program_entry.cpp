// vemra-zip's entry point: command line, "--version", and the archive request file; the
// run itself is RunDriver's.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pipeline_state.h"
#include "report_lines.h"
#include "request_file.h"
#include "run_driver.h"
#include "text_conversion.h"
#include "win32.h"

namespace {

constexpr char kVersionLine[] =
    "vemra-zip/3 ISA-L/2.31.1 level=0 minizip-ng/4.2.2 scan=overlapped workers=4";
constexpr unsigned char kRequestMagic[8] = {'Q', 'Z', 'W', 'Z', 'I', 'P', '1', '\n'};
constexpr uint32_t kMaxRequestEntries = 1000;

void FreeArguments(char** arguments, int count) {
  for (int i = 0; i < count; ++i) {
    free(arguments[i]);
  }
  free(arguments);
}

// Nothing reads the entries after a failed request, but a clean heap at exit keeps the
// leak checker meaningful.
void FreeRequestEntries() {
  for (uint64_t i = 0; i < g_pipeline.requestCount; ++i) {
    FreeArchiveItem(g_pipeline.requestEntries[i]);
  }
  free(g_pipeline.requestEntries);
  g_pipeline.requestEntries = nullptr;
  g_pipeline.requestCount = 0;
}

FILE* OpenRequestFile(const char* path) {
  WCHAR* longPath = Utf8ToLongPath(path);
  if (longPath == nullptr) {
    return nullptr;
  }
  FILE* file = _wfopen(longPath, L"rb");
  free(longPath);
  return file;
}

// Every failure closes the request file before its line, if it has one, is written.
int CloseAndFail(FILE* file, const char* phase) {
  fclose(file);
  if (phase != nullptr) {
    ReportZipError(phase, -1);
  }
  return 1;
}

// Fills requestEntries and the root folder name and closes the file. Returns 0, or 1
// after the failure's line (if it has one).
int ReadRequest(FILE* file, char** rootFolderName) {
  unsigned char magic[sizeof kRequestMagic];
  if (fread(magic, 1, sizeof magic, file) != sizeof magic ||
      memcmp(magic, kRequestMagic, sizeof magic) != 0) {
    return CloseAndFail(file, "request_format");
  }
  uint32_t count;
  if (!ReadRequestUint32(file, &count) || count == 0 || count > kMaxRequestEntries) {
    return CloseAndFail(file, "request_format");
  }

  char* root = ReadRequestString(file);
  if (root == nullptr) {
    return CloseAndFail(file, nullptr);
  }
  g_pipeline.requestEntries = static_cast<ArchiveItem**>(calloc(count, sizeof(ArchiveItem*)));
  if (g_pipeline.requestEntries == nullptr) {
    free(root);
    return CloseAndFail(file, nullptr);
  }
  g_pipeline.requestCount = count;

  for (uint32_t i = 0; i < count; ++i) {
    ArchiveItem* item = static_cast<ArchiveItem*>(calloc(1, sizeof(ArchiveItem)));
    g_pipeline.requestEntries[i] = item;
    if (item == nullptr) {
      free(root);
      return CloseAndFail(file, "request_entry");
    }
    item->sourcePath = ReadRequestString(file);
    item->entryName = ReadRequestString(file);
    if (item->sourcePath == nullptr || item->entryName == nullptr) {
      free(root);
      return CloseAndFail(file, "request_entry");
    }
  }
  // Whatever follows the last entry is not the request's.
  fclose(file);
  *rootFolderName = root;
  return 0;
}

int RunRequest(const char* outputPath, const char* requestPath) {
  // Before anything on this path can fail; the threads rely on them until the process ends.
  InitializeCriticalSection(&g_pipeline.lock);
  InitializeConditionVariable(&g_pipeline.cond);

  FILE* file = OpenRequestFile(requestPath);
  if (file == nullptr) {
    ReportZipError("request_open", -1);
    return 1;
  }
  char* rootFolderName = nullptr;
  if (ReadRequest(file, &rootFolderName) != 0) {
    FreeRequestEntries();
    return 1;
  }
  return RunDriver(outputPath, rootFolderName);
}

}  // namespace

int wmain(int argc, wchar_t** argv, wchar_t** /*envp*/) {
  char** arguments = static_cast<char**>(calloc(static_cast<size_t>(argc), sizeof(char*)));
  if (arguments == nullptr) {
    return 1;
  }
  for (int i = 0; i < argc; ++i) {
    arguments[i] = WideToUtf8(argv[i]);
    // Not even the program path may be malformed; there is no honest way to report it.
    if (arguments[i] == nullptr) {
      FreeArguments(arguments, i);
      return 1;
    }
  }

  int exitCode;
  if (argc == 3) {
    exitCode = RunRequest(arguments[1], arguments[2]);
  } else if (argc == 2 && strcmp(arguments[1], "--version") == 0) {
    puts(kVersionLine);
    exitCode = 0;
  } else {
    ReportZipError("arguments", -1);
    exitCode = 1;
  }
  FreeArguments(arguments, argc);
  return exitCode;
}
