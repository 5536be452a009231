// The wide-character entry point: main() hands the command line and the environment to
// wmain() as UTF-16, the way the Windows start-up code does.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "posix_internal.h"
#include "win32.h"

extern int wmain(int argc, wchar_t** argv, wchar_t** envp);

extern char** environ;

namespace {

// A byte that is not part of valid UTF-8 becomes the lone surrogate U+DC80 + byte, so a
// malformed argument reaches wmain as text with an unpaired surrogate, as it would on
// Windows, and the program's own checks decide what happens to it.
wchar_t** WidenAll(char** strings, size_t count) {
  auto** wide = static_cast<wchar_t**>(calloc(count + 1, sizeof(wchar_t*)));
  if (wide == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = strlen(strings[i]);
    // Each byte gives at most one UTF-16 unit (four bytes give a surrogate pair).
    wide[i] = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (wide[i] == nullptr) {
      for (size_t j = 0; j < i; ++j) free(wide[j]);
      free(wide);
      return nullptr;
    }
    posix_platform::BytesToWide(strings[i], length, wide[i], length + 1);
  }
  return wide;
}

void FreeAll(wchar_t** strings) {
  if (strings == nullptr) return;
  for (wchar_t** p = strings; *p != nullptr; ++p) free(*p);
  free(strings);
}

}  // namespace

int main(int argc, char** argv) {
  // On Windows a file never gets the handle of a standard stream. A POSIX process started
  // with descriptor 0, 1 or 2 closed would hand it to the first file it opens, and the lines
  // meant for that stream would land in that file (the archive); /dev/null holds the place.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) return 1;
  }
  setvbuf(stderr, nullptr, _IONBF, 0);
  // Blocks of a few MiB, freed and allocated again at once by another thread, stay with the
  // allocator: by default glibc maps each one fresh and hands it back on free (or trims the
  // thread's heap), so every reuse pays for page faults and zeroing of the whole block.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // A write to a pipe whose reader has gone fails with an error, as it does on Windows,
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  size_t environmentCount = 0;
  while (environ[environmentCount] != nullptr) ++environmentCount;
  wchar_t** wideArguments = WidenAll(argv, static_cast<size_t>(argc));
  wchar_t** wideEnvironment = WidenAll(environ, environmentCount);
  if (wideArguments == nullptr || wideEnvironment == nullptr) {
    FreeAll(wideArguments);
    FreeAll(wideEnvironment);
    return 1;
  }
  const int result = wmain(argc, wideArguments, wideEnvironment);
  FreeAll(wideArguments);
  FreeAll(wideEnvironment);
  return result;
}
