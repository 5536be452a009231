// The one file a fuzz target hands its input to the code under test through: created once
// per process in $TMPDIR (or /tmp), rewritten for every input, removed at exit.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class ScratchFile {
 public:
  // Creates the file; `stem` begins its name. Ends the process when that fails.
  static ScratchFile& Create(const char* stem) {
    static ScratchFile file(stem);
    return file;
  }

  // Replaces the file's contents with the input's bytes.
  void Hold(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 ||
        (size > 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
      perror("writing the scratch file");
      exit(1);
    }
  }

  // Its path as UTF-16 (it is ASCII).
  const std::wstring& WidePath() const { return widePath_; }

 private:
  explicit ScratchFile(const char* stem) {
    const char* directory = getenv("TMPDIR");
    snprintf(path_, sizeof path_, "%s/%s-XXXXXX",
             directory != nullptr && directory[0] != 0 ? directory : "/tmp", stem);
    fd_ = mkstemp(path_);
    if (fd_ < 0) {
      perror("mkstemp");
      exit(1);
    }
    for (const char* p = path_; *p != 0; ++p) widePath_.push_back(static_cast<wchar_t>(*p));
  }
  ~ScratchFile() {
    close(fd_);
    unlink(path_);
  }

  char path_[4096];
  int fd_;
  std::wstring widePath_;
};
