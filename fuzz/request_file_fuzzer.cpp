// Fuzzes vemra-zip's front half: wmain with an output path and a request file holding the
// input bytes, through the command-line conversion, the request-file reader and the
// hand-over to the run driver, which is replaced here by a stub that checks what it is
// given. The outcome is compared with a reading of the same bytes by a parser written
// here from the file format alone: exit code, error line and the handed-over request.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "pipeline_state.h"
#include "run_driver.h"
#include "scratch_file.h"

extern int wmain(int argc, wchar_t** argv, wchar_t** envp);

namespace {

constexpr size_t kStringLimit = 1048576;
constexpr uint32_t kEntryLimit = 1000;

struct Request {
  enum Outcome { kHandedOver, kFormatRefused, kRootUnreadable, kEntryUnreadable };
  Outcome outcome = kHandedOver;
  std::string root;
  std::vector<std::pair<std::string, std::string>> entries;
};

// The request file format, read with a cursor over the whole input.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Number(uint32_t* value) {
    if (size_ - at_ < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value = *value * 256 + data_[at_++];
    return true;
  }

  bool Text(std::string* text) {
    uint32_t length;
    if (!Number(&length) || length > kStringLimit || size_ - at_ < length) return false;
    text->assign(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return text->find('\0') == std::string::npos;
  }

  bool Magic() {
    static const char kMagic[] = "QZWZIP1\n";
    if (size_ < 8 || memcmp(data_, kMagic, 8) != 0) return false;
    at_ = 8;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

Request Expect(const uint8_t* data, size_t size) {
  Request request;
  Cursor cursor(data, size);
  uint32_t count = 0;
  if (!cursor.Magic() || !cursor.Number(&count) || count == 0 || count > kEntryLimit) {
    request.outcome = Request::kFormatRefused;
    return request;
  }
  if (!cursor.Text(&request.root)) {
    request.outcome = Request::kRootUnreadable;
    return request;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string source, name;
    if (!cursor.Text(&source) || !cursor.Text(&name)) {
      request.outcome = Request::kEntryUnreadable;
      return request;
    }
    request.entries.emplace_back(std::move(source), std::move(name));
  }
  return request;
}

const Request* g_expected = nullptr;
bool g_handedOver = false;
FILE* g_realStderr = nullptr;

[[noreturn]] void Mismatch(const char* what) {
  fprintf(g_realStderr, "front half disagrees with the format: %s\n", what);
  fflush(g_realStderr);
  abort();
}

ScratchFile* g_request = nullptr;

}  // namespace

// The run driver's place: the request must arrive exactly as the format reads it. It then
// frees what the run driver would own and ends the run as a successful one.
int RunDriver(const char* outputPath, char* rootFolderName) {
  g_handedOver = true;
  if (g_expected->outcome != Request::kHandedOver) Mismatch("handed over a refused request");
  if (strcmp(outputPath, "out.zip") != 0) Mismatch("output path");
  if (rootFolderName == nullptr || g_expected->root != rootFolderName) Mismatch("root name");
  if (g_pipeline.requestCount != g_expected->entries.size()) Mismatch("entry count");
  for (uint64_t i = 0; i < g_pipeline.requestCount; ++i) {
    const ArchiveItem* item = g_pipeline.requestEntries[i];
    if (item == nullptr || item->sourcePath == nullptr || item->entryName == nullptr) {
      Mismatch("entry missing");
    }
    if (g_expected->entries[i].first != item->sourcePath ||
        g_expected->entries[i].second != item->entryName) {
      Mismatch("entry strings");
    }
    // Only the scanner fills the rest.
    if (item->size != 0 || item->lastWriteTime != 0 || item->modifiedTime != 0 ||
        item->attributes != 0 || item->isFolder != 0) {
      Mismatch("entry fields set before the scan");
    }
    FreeArchiveItem(g_pipeline.requestEntries[i]);
  }
  free(g_pipeline.requestEntries);
  g_pipeline.requestEntries = nullptr;
  g_pipeline.requestCount = 0;
  free(rootFolderName);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_realStderr = stderr;
  g_request = &ScratchFile::Create("vemra-request-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_request->Hold(data, size);
  const Request expected = Expect(data, size);
  g_expected = &expected;
  g_handedOver = false;

  std::wstring program = L"vemra-zip", output = L"out.zip", request = g_request->WidePath();
  wchar_t* argv[] = {program.data(), output.data(), request.data(), nullptr};
  wchar_t* envp[] = {nullptr};

  // The error line goes to a buffer; sanitizer reports still reach file descriptor 2.
  char* lines = nullptr;
  size_t linesLength = 0;
  FILE* captured = open_memstream(&lines, &linesLength);
  if (captured == nullptr) abort();
  stderr = captured;
  const int exitCode = wmain(3, argv, envp);
  stderr = g_realStderr;
  fclose(captured);
  DeleteCriticalSection(&g_pipeline.lock);

  std::string wanted;
  switch (expected.outcome) {
    case Request::kHandedOver:
    case Request::kRootUnreadable:
      break;
    case Request::kFormatRefused:
      wanted = "ZIP_ERROR phase=request_format code=-1 errno=";
      break;
    case Request::kEntryUnreadable:
      wanted = "ZIP_ERROR phase=request_entry code=-1 errno=";
      break;
  }
  const std::string got(lines, linesLength);
  free(lines);
  if (wanted.empty() ? !got.empty()
                     : got.compare(0, wanted.size(), wanted) != 0 || got.back() != '\n' ||
                           got.find('\n') != got.size() - 1) {
    Mismatch(("error line: " + got).c_str());
  }
  if (g_handedOver != (expected.outcome == Request::kHandedOver)) Mismatch("hand-over");
  if (exitCode != (expected.outcome == Request::kHandedOver ? 0 : 1)) Mismatch("exit code");
  if (g_pipeline.requestEntries != nullptr || g_pipeline.requestCount != 0) {
    Mismatch("request entries left behind");
  }
  return 0;
}
