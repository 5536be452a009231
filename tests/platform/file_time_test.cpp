// The FILETIME that every metadata call reports for a POSIX time, up to and beyond the ends
// of what a FILETIME holds: 1601-01-01 00:00:00 UTC and 2^64 - 1 ticks of 100 ns later, in
// the year 60056. File systems such as tmpfs and btrfs keep times on both sides.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "posix_internal.h"
#include "temp_folder.h"

namespace {

using platform_test::Ticks;

TEST(FileTimeFromTimespec, TimesOutsideWhatAFileTimeHoldsGetItsNearerEnd) {
  constexpr uint64_t kLastTick = UINT64_MAX;
  // 2^64 - 1 ticks are 1,844,674,407,370.9551615 s after 1601, which is 11,644,473,600 s
  // before 1970.
  constexpr int64_t kLastSecond = 1844674407370ll - 11644473600ll;
  struct Case {
    const char* name;
    struct timespec time;
    uint64_t ticks;
  };
  const std::vector<Case> cases = {
      {"1970", {0, 0}, 116444736000000000ull},
      {"1601-01-01", {-11644473600ll, 0}, 0},
      {"1 ns before 1601", {-11644473601ll, 999999999}, 0},
      {"1600-12-31", {-11644473600ll - 86400, 0}, 0},
      {"earliest time_t", {INT64_MIN, 0}, 0},
      {"last tick but one", {kLastSecond, 955161499}, kLastTick - 1},
      {"last tick", {kLastSecond, 955161500}, kLastTick},
      {"100 ns after the last tick", {kLastSecond, 955161600}, kLastTick},
      {"1 s after the last second", {kLastSecond + 1, 0}, kLastTick},
      {"latest time_t", {INT64_MAX, 999999999}, kLastTick},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ticks(posix_platform::FileTimeFromTimespec(c.time)), c.ticks) << c.name;
  }
}

}  // namespace
