// A fresh folder under the system's temporary folder for one test, removed with all its
// contents afterwards, and small helpers for building paths in it.
#pragma once

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "win32.h"

namespace platform_test {

// Test paths are ASCII apart from the bytes a test puts in on purpose through the POSIX
// calls, so widening them needs no conversion (and does not depend on the code under test).
inline std::wstring Widen(const std::string& ascii) {
  std::wstring wide;
  for (unsigned char c : ascii) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

inline uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

class TempFolder {
 public:
  TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/vemra-platform-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    // Folders that a test made read-only are opened up first, then children go before
    // their folders.
    nftw(
        path_.c_str(),
        [](const char* name, const struct stat*, int type, struct FTW*) {
          if (type == FTW_D || type == FTW_DNR) chmod(name, 0700);
          return 0;
        },
        16, FTW_PHYS);
    nftw(
        path_.c_str(),
        [](const char* name, const struct stat*, int type, struct FTW*) {
          return type == FTW_DP ? rmdir(name) : unlink(name);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The same path as Windows callers spell it: long form on drive Z:, backslashes.
  std::wstring LongPath(const std::string& name) const {
    std::wstring result = L"\\\\?\\Z:" + Widen(path_ + "/" + name);
    for (wchar_t& c : result) {
      if (c == L'/') c = L'\\';
    }
    return result;
  }

 private:
  std::string path_;
};

inline bool WriteFile(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = fwrite(content.data(), 1, content.size(), file) == content.size();
  return fclose(file) == 0 && written;
}

}  // namespace platform_test
