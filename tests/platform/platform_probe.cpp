// A small program on the platform layer's wide entry point, driven by
// platform_probe_test.py, which compares its answers with Python's own decoders and
// os.lstat.
//
//   platform_probe argv ARG...     each argument as UTF-16 units in hex, one per line
//   platform_probe env NAME        the environment entry NAME=... as wmain received it
//   platform_probe stderr          writes to standard error and exits without flushing
//   platform_probe decode          stdin lines of dotted hex bytes -> "strict lax" UTF-16
//   platform_probe encode          stdin lines of dotted hex units -> "strict lax" UTF-8
//   platform_probe list PATTERN    one line per entry: name units, attributes, size, time
//   platform_probe read PATH       opens, checks, reads to the end, checks again: the bytes
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "win32.h"

namespace {

std::string HexUnits(const wchar_t* units, size_t count) {
  std::string text;
  char item[16];
  for (size_t i = 0; i < count; ++i) {
    snprintf(item, sizeof item, "%s%04x", i == 0 ? "" : ".", static_cast<unsigned>(units[i]));
    text += item;
  }
  return text.empty() ? "-" : text;
}

std::string HexBytes(const char* bytes, size_t count) {
  std::string text;
  char item[4];
  for (size_t i = 0; i < count; ++i) {
    snprintf(item, sizeof item, "%02x", static_cast<unsigned char>(bytes[i]));
    text += item;
  }
  return text.empty() ? "-" : text;
}

std::string Error() {
  std::string text = "E";  // appended, not concatenated: GCC 12 at -O3 warns falsely on the latter
  text += std::to_string(GetLastError());
  return text;
}

std::string Decode(const std::string& bytes, DWORD flags) {
  const int length = static_cast<int>(bytes.size());
  const int needed = MultiByteToWideChar(CP_UTF8, flags, bytes.data(), length, nullptr, 0);
  if (needed == 0) return Error();
  std::vector<wchar_t> wide(needed);
  if (MultiByteToWideChar(CP_UTF8, flags, bytes.data(), length, wide.data(), needed) != needed) {
    return Error();
  }
  return HexUnits(wide.data(), wide.size());
}

std::string Encode(const std::vector<wchar_t>& units, DWORD flags) {
  const int length = static_cast<int>(units.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, flags, units.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed == 0) return Error();
  std::string bytes(needed, '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, units.data(), length, bytes.data(), needed, nullptr,
                          nullptr) != needed) {
    return Error();
  }
  return HexBytes(bytes.data(), bytes.size());
}

int ConvertLines(bool decode) {
  char line[65536];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    std::string bytes;
    std::vector<wchar_t> units;
    // Values in hex, separated by dots.
    for (char* p = line; *p != 0 && *p != '\n'; p += *p == '.' ? 1 : 0) {
      char* end;
      const unsigned long value = strtoul(p, &end, 16);
      if (end == p) break;
      if (decode) {
        bytes.push_back(static_cast<char>(value));
      } else {
        units.push_back(static_cast<wchar_t>(value));
      }
      p = end;
    }
    if (decode) {
      printf("%s %s\n", Decode(bytes, MB_ERR_INVALID_CHARS).c_str(), Decode(bytes, 0).c_str());
    } else {
      printf("%s %s\n", Encode(units, WC_ERR_INVALID_CHARS).c_str(), Encode(units, 0).c_str());
    }
  }
  return 0;
}

int List(const wchar_t* pattern) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(pattern, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  do {
    printf("%s %lx %llu %llu\n", HexUnits(data.cFileName, wcslen(data.cFileName)).c_str(),
           static_cast<unsigned long>(data.dwFileAttributes),
           (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
           (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
               data.ftLastWriteTime.dwLowDateTime);
  } while (FindNextFileW(find, &data));
  printf("end %lu\n", static_cast<unsigned long>(GetLastError()));
  FindClose(find);
  return 0;
}

int Read(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  BY_HANDLE_FILE_INFORMATION information;
  static char buffer[1 << 20];
  unsigned long long total = 0;
  DWORD count = 0;
  bool ok = GetFileInformationByHandle(file, &information) != 0;
  while (ok && (ok = ReadFile(file, buffer, sizeof buffer, &count, nullptr) != 0) && count > 0) {
    total += count;
  }
  ok = ok && GetFileInformationByHandle(file, &information) != 0;
  CloseHandle(file);
  printf("%s %llu\n", ok ? "read" : "failed", total);
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv, wchar_t** envp) {
  if (argc < 2) return 2;
  const std::wstring command = argv[1];
  if (command == L"argv") {
    for (int i = 2; i < argc; ++i) printf("%s\n", HexUnits(argv[i], wcslen(argv[i])).c_str());
    return 0;
  }
  if (command == L"env" && argc == 3) {
    const size_t length = wcslen(argv[2]);
    for (wchar_t** entry = envp; *entry != nullptr; ++entry) {
      if (wcsncmp(*entry, argv[2], length) == 0 && (*entry)[length] == L'=') {
        printf("%s\n", HexUnits(*entry, wcslen(*entry)).c_str());
      }
    }
    return 0;
  }
  if (command == L"stderr") {
    fputs("unflushed", stderr);
    _exit(3);
  }
  if (command == L"decode" || command == L"encode") return ConvertLines(command == L"decode");
  if (command == L"list" && argc == 3) return List(argv[2]);
  if (command == L"read" && argc == 3) return Read(argv[2]);
  return 2;
}
