// The one thread that decides what goes into the archive and in which order: the
// request entries first, then every folder below them, breadth-first. It reads
// metadata only; no file is ever opened here.
#include "scanner.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pipeline_state.h"
#include "report_lines.h"
#include "text_conversion.h"

namespace {

const char* const kStatusComplete = "complete";
const char* const kStatusError = "error";

// Closes a folder search on every path out of the enumeration.
class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  ~FindHandle() { FindClose(handle_); }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;

 private:
  HANDLE handle_;
};

// The main thread sets stop once the run is already failing; the walk ends at the next
// test instead of listing items that nobody will write.
bool StopRequested() {
  EnterCriticalSection(&g_pipeline.lock);
  const bool fired = g_pipeline.stop != 0 || g_pipeline.scanFailed != 0;
  LeaveCriticalSection(&g_pipeline.lock);
  return fired;
}

// The attribute query and the folder enumeration deliver the same four values, so one
// fill serves request entries and children alike.
template <typename Record>
void FillItem(ArchiveItem* item, const Record& record) {
  item->attributes = record.dwFileAttributes;
  item->isFolder = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
  item->size = item->isFolder
                   ? 0
                   : (static_cast<uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
  item->lastWriteTime = (static_cast<uint64_t>(record.ftLastWriteTime.dwHighDateTime) << 32) |
                        record.ftLastWriteTime.dwLowDateTime;
  // Unsigned division first, so a time before 1970 lands on the earlier whole second.
  item->modifiedTime = static_cast<int64_t>(item->lastWriteTime / 10000000ull - 11644473600ull);
}

// Hands the item to the list, or frees it when the scan ends here. Links, junctions and
// special files are refused rather than followed, which also keeps the walk from ever
// looping.
template <typename Record>
bool FillAndAppend(ArchiveItem* item, const Record& record) {
  if ((record.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ReportZipError("reparse_point_not_supported", -1);
    FreeArchiveItem(item);
    return false;
  }
  FillItem(item, record);
  if (AppendArchiveItem(item) != 0) {
    FreeArchiveItem(item);  // the append has written the line
    return false;
  }
  return true;
}

// Compared byte for byte, letter case included: the partial-download folder and the
// part files of unfinished transfers never belong in an archive.
bool IsLeftOut(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
         strcmp(name, ".vemra-rtc-partials") == 0 || strncmp(name, ".vemra-part-", 12) == 0;
}

// parent + separator + name in a buffer of exactly the right size.
char* Join(const char* parent, const char* separator, const char* name) {
  const size_t size = strlen(parent) + strlen(separator) + strlen(name) + 1;
  char* joined = static_cast<char*>(malloc(size));
  if (joined != nullptr) {
    snprintf(joined, size, "%s%s%s", parent, separator, name);
  }
  return joined;
}

// Entry names mirror the request verbatim: the "/" is added even when the parent's name
// already ends in one.
char* JoinEntryName(const char* parent, const char* name) { return Join(parent, "/", name); }

// A bare drive ("Z:") names the current folder of that drive, but "Z:/name" would name
// an item in its root: its children are joined without a separator ("Z:*", "Z:name"), so
// they come from the folder whose information the drive path gave.
bool IsBareDrive(const char* path) {
  return ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && path[2] == '\0';
}

// A source path that already ends in a separator gets no second one: "/" and "Z:\" are
// the root of a drive, and "//" or "\\" at the start of a path would name a network
// share instead.
char* JoinSourcePath(const char* parent, const char* name) {
  const size_t length = strlen(parent);
  const bool endsInSeparator =
      length > 0 && (parent[length - 1] == '/' || parent[length - 1] == '\\');
  return Join(parent, endsInSeparator || IsBareDrive(parent) ? "" : "/", name);
}

// Phase 1: each request entry gets one attribute query and goes to the list in request
// order. There is no stop test here: every entry is taken up to the first error.
bool TakeRequestEntries() {
  for (uint64_t k = 0; k < g_pipeline.requestCount; ++k) {
    ArchiveItem* item = g_pipeline.requestEntries[k];
    g_pipeline.requestEntries[k] = nullptr;

    WCHAR* longPath = Utf8ToLongPath(item->sourcePath);
    if (longPath == nullptr) {
      ReportZipError("root_metadata", static_cast<int>(GetLastError()));
      FreeArchiveItem(item);
      return false;
    }
    WIN32_FILE_ATTRIBUTE_DATA record;
    const BOOL found = GetFileAttributesExW(longPath, GetFileExInfoStandard, &record);
    const DWORD error = GetLastError();
    free(longPath);
    if (!found) {
      ReportZipError("root_metadata", static_cast<int>(error));
      FreeArchiveItem(item);
      return false;
    }
    if (!FillAndAppend(item, record)) {
      return false;
    }
  }
  return true;
}

// One enumeration entry of `folder`: passed over, appended, or the end of the scan.
bool TakeChild(const ArchiveItem* folder, const WIN32_FIND_DATAW& record) {
  char* name = WideToUtf8(record.cFileName);
  if (name == nullptr) {
    ReportZipError("filename_encoding", -1);
    return false;
  }
  if (IsLeftOut(name)) {
    free(name);
    return true;
  }
  // Such a name cannot be extracted on Windows, or would be read there as a path.
  if (strchr(name, ':') != nullptr || strchr(name, '\\') != nullptr) {
    free(name);
    ReportZipError("unsupported_name", -1);
    return false;
  }
  ArchiveItem* child = static_cast<ArchiveItem*>(calloc(1, sizeof(ArchiveItem)));
  if (child == nullptr) {
    free(name);
    ReportZipError("memory", -1);
    return false;
  }
  child->sourcePath = JoinSourcePath(folder->sourcePath, name);
  child->entryName = JoinEntryName(folder->entryName, name);
  free(name);
  if (child->sourcePath == nullptr || child->entryName == nullptr) {
    FreeArchiveItem(child);
    ReportZipError("memory", -1);
    return false;
  }
  return FillAndAppend(child, record);
}

// Appends every child of `folder` at the end of the list. False ends the scan with
// "error"; the line, if any, has been written.
bool EnumerateFolder(const ArchiveItem* folder) {
  char* pattern = JoinSourcePath(folder->sourcePath, "*");
  WCHAR* longPattern = pattern != nullptr ? Utf8ToLongPath(pattern) : nullptr;
  free(pattern);
  if (longPattern == nullptr) {
    ReportZipError("directory_path", -1);
    return false;
  }
  WIN32_FIND_DATAW record;
  HANDLE find = FindFirstFileExW(longPattern, FindExInfoBasic, &record, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  const DWORD openError = GetLastError();
  free(longPattern);
  if (find == INVALID_HANDLE_VALUE) {
    if (openError == ERROR_FILE_NOT_FOUND) {
      return true;  // the folder has no entries at all
    }
    ReportZipError("enumerate_open", static_cast<int>(openError));
    return false;
  }
  FindHandle search(find);
  for (;;) {
    // The run is already ending; the line that says why came from whoever stopped it.
    if (StopRequested()) {
      return false;
    }
    if (!TakeChild(folder, record)) {
      return false;
    }
    if (!FindNextFileW(find, &record)) {
      const DWORD nextError = GetLastError();
      if (nextError == ERROR_NO_MORE_FILES) {
        return true;
      }
      ReportZipError("enumerate_next", static_cast<int>(nextError));
      return false;
    }
  }
}

// Phase 2: the breadth-first walk over the whole list, request entries included.
// Children go to the end of the list, so the index reaches them after every item that
// was listed before their folder.
const char* WalkFolders() {
  for (uint64_t i = 0;; ++i) {
    if (StopRequested()) {
      return kStatusComplete;
    }
    EnterCriticalSection(&g_pipeline.lock);
    if (i >= g_pipeline.itemCount) {
      LeaveCriticalSection(&g_pipeline.lock);
      return kStatusComplete;
    }
    // The item, not its place in the array: an append may move the array.
    const ArchiveItem* item = g_pipeline.items[i];
    LeaveCriticalSection(&g_pipeline.lock);
    if (item->isFolder != 0 && !EnumerateFolder(item)) {
      return kStatusError;
    }
  }
}

}  // namespace

DWORD WINAPI ScannerThread(LPVOID) {
  const char* status = TakeRequestEntries() ? WalkFolders() : kStatusError;

  EnterCriticalSection(&g_pipeline.lock);
  g_pipeline.scanFailed = status == kStatusError ? 1 : 0;
  g_pipeline.scanDone = 1;
  WakeAllConditionVariable(&g_pipeline.cond);
  LeaveCriticalSection(&g_pipeline.lock);

  // Only this thread changes the two counts, and it has stopped appending.
  fprintf(stderr, "SCAN_END elapsedMs=%llu entries=%zu bytes=%llu status=%s\n",
          static_cast<unsigned long long>(GetTickCount64() - g_pipeline.startTick),
          static_cast<size_t>(g_pipeline.itemCount),
          static_cast<unsigned long long>(g_pipeline.discoveredBytes), status);
  return 0;
}
