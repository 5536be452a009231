// Clocks: the tick count (with its test seam) and the calendar time.
#include <time.h>

#include <atomic>

#include "posix_test_hooks.h"
#include "win32.h"

namespace {

// Null selects CLOCK_MONOTONIC; atomic so a test may swap the source while other threads read the
// clock.
std::atomic<ULONGLONG (*)(void)> tickCountSource{nullptr};

}  // namespace

void PosixSetTickCountSource(ULONGLONG (*source)(void)) {
  tickCountSource.store(source, std::memory_order_release);
}

ULONGLONG GetTickCount64(void) {
  ULONGLONG (*source)(void) = tickCountSource.load(std::memory_order_acquire);
  if (source != nullptr) return source();
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole milliseconds, truncated: 5 s and 2,999,999 ns give 5002.
  return static_cast<ULONGLONG>(now.tv_sec) * 1000u +
         static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

__time64_t _time64(__time64_t* destination) {
  // Seconds from time(), stored through destination only when it is non-null.
  const __time64_t now = static_cast<__time64_t>(time(nullptr));
  if (destination != nullptr) *destination = now;
  return now;
}
