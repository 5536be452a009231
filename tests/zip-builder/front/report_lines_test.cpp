/*
 * Tests the two reporting functions. ReportZipError must put exactly one ZIP_ERROR line on
 * standard error, with the phase, the code and the current errno, and nothing on standard output.
 * EmitProgress must put PROGRESS lines, and on some forced calls a DISCOVERED line, on standard
 * output, throttled by a tick clock. The progress test swaps in a fake tick source so each step
 * runs at an exact time. It copies a prepared snapshot into g_pipeline before each case.
 */
#include "report_lines.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_test_support.h"
#include "posix_test_hooks.h"

namespace {

TEST(ReportZipError, WritesOneLineWithPhaseCodeAndErrno) {
  const struct {
    const char* phase;
    int code;
    int error;
    const char* expected;
  } cases[] = {
      {"arguments", -1, 0, "ZIP_ERROR phase=arguments code=-1 errno=0\n"},
      {"zip_open", -104, ENOENT, "ZIP_ERROR phase=zip_open code=-104 errno=2\n"},
      {"enumerate_next", 5, EACCES, "ZIP_ERROR phase=enumerate_next code=5 errno=13\n"},
  };
  for (const auto& c : cases) {
    CapturedStream out(1);
    CapturedStream err(2);
    // errno is set only after both captures exist, because their constructors call tmpfile, dup
    // and dup2, which may change it.
    errno = c.error;
    ReportZipError(c.phase, c.code);
    EXPECT_EQ(err.Finish(), c.expected);
    EXPECT_EQ(out.Finish(), "");
  }
}

// Each step stores its tick here before calling EmitProgress; FakeTick, installed in SetUp, hands
// that value back as the current time.
ULONGLONG g_fakeTick = 0;
ULONGLONG FakeTick() { return g_fakeTick; }

// One call of EmitProgress at a given tick, with the state the other threads would have
// left, and the standard output it must produce.
struct ProgressStep {
  // The time FakeTick reports for this call.
  ULONGLONG tick;
  // Added to bytesWritten in the first PROGRESS number: in the streamed-file case 100 + 5000 gives
  // 5100.
  uint64_t extra;
  // Nonzero reports even inside the 200 ms window; in these cases forced steps also expect a
  // DISCOVERED line with the item count, except the two complete scans with a nonzero byte total.
  int force;
  const char* expected;
};

// What the other threads and the writer have left in the shared state.
struct ProgressState {
  // Defaults are zero, so a case names only the fields it needs through designated initialisers.
  uint8_t scanDone = 0;
  int32_t scanFailed = 0;
  uint64_t itemCount = 0;
  uint64_t discoveredBytes = 0;
  uint64_t discoveredFiles = 0;
  uint64_t bytesWritten = 0;
  uint64_t filesWritten = 0;
};

// A case's steps run in order against one state, so each step sees the throttling window the
// earlier steps left.
struct ProgressCase {
  const char* name;
  ProgressState state;
  std::vector<ProgressStep> steps;
};

class EmitProgressTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetPipeline();
    // Installed before any test body runs, so no EmitProgress call in this fixture reads the real
    // clock.
    PosixSetTickCountSource(FakeTick);
  }
  void TearDown() override {
    PosixSetTickCountSource(nullptr);
    ResetPipeline();
  }
};

TEST_F(EmitProgressTest, ReportsAtMostEvery200MsUnlessForced) {
  // The largest signed 64-bit value, checked here for printing all nineteen digits in both the
  // written and the total fields.
  constexpr uint64_t kMax = 9223372036854775807ull;
  const ProgressCase cases[] = {
      {"first report of a run", {}, {{50000, 0, 1, "PROGRESS 0 0 0 0\nDISCOVERED 0\n"}}},
      {"window edge",
       {.itemCount = 3, .bytesWritten = 10, .filesWritten = 1},
       {{1000, 0, 1, "PROGRESS 10 1 0 0\nDISCOVERED 3\n"},
        {1199, 0, 0, ""},
        {1200, 0, 0, "PROGRESS 10 1 0 0\n"},
        {1399, 0, 0, ""},
        {1400, 0, 0, "PROGRESS 10 1 0 0\n"}}},
      {"a suppressed report keeps the window",
       {},
       {{1000, 0, 1, "PROGRESS 0 0 0 0\nDISCOVERED 0\n"},
        {1150, 0, 0, ""},
        {1200, 0, 0, "PROGRESS 0 0 0 0\n"}}},
      {"forced reports open a new window",
       {},
       {{1000, 0, 0, "PROGRESS 0 0 0 0\n"},
        {1000, 0, 1, "PROGRESS 0 0 0 0\nDISCOVERED 0\n"},
        {1199, 0, 1, "PROGRESS 0 0 0 0\nDISCOVERED 0\n"},
        {1299, 0, 0, ""},
        {1399, 0, 0, "PROGRESS 0 0 0 0\n"}}},
      {"extra bytes of a streamed file",
       {.itemCount = 2, .bytesWritten = 100, .filesWritten = 1},
       {{1000, 5000, 0, "PROGRESS 5100 1 0 0\n"},
        {1100, 9000, 0, ""},
        {1200, 9000, 0, "PROGRESS 9100 1 0 0\n"}}},
      {"scanning: no totals",
       {.itemCount = 40,
        .discoveredBytes = 777,
        .discoveredFiles = 9,
        .bytesWritten = 7,
        .filesWritten = 1},
       {{1000, 0, 0, "PROGRESS 7 1 0 0\n"}, {2000, 0, 1, "PROGRESS 7 1 0 0\nDISCOVERED 40\n"}}},
      {"scan complete: totals, no DISCOVERED",
       {.scanDone = 1,
        .itemCount = 40,
        .discoveredBytes = 777,
        .discoveredFiles = 9,
        .bytesWritten = 777,
        .filesWritten = 9},
       {{1000, 0, 0, "PROGRESS 777 9 777 9\n"}, {2000, 0, 1, "PROGRESS 777 9 777 9\n"}}},
      {"scan failed: never totals",
       {.scanDone = 1,
        .scanFailed = 1,
        .itemCount = 40,
        .discoveredBytes = 777,
        .discoveredFiles = 9,
        .bytesWritten = 7,
        .filesWritten = 1},
       {{1000, 0, 0, "PROGRESS 7 1 0 0\n"}, {2000, 0, 1, "PROGRESS 7 1 0 0\nDISCOVERED 40\n"}}},
      {"complete scan of empty files and folders",
       {.scanDone = 1, .itemCount = 6, .discoveredFiles = 4, .filesWritten = 4},
       {{1000, 0, 0, "PROGRESS 0 4 0 4\n"}, {2000, 0, 1, "PROGRESS 0 4 0 4\nDISCOVERED 6\n"}}},
      {"largest byte total",
       {.scanDone = 1,
        .itemCount = 2,
        .discoveredBytes = kMax,
        .discoveredFiles = 1,
        .bytesWritten = kMax,
        .filesWritten = 1},
       {{1000, 0, 1, "PROGRESS 9223372036854775807 1 9223372036854775807 1\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting per case clears the throttling left by the case before, so a first unforced step
    // such as 1000 in "forced reports open a new window" reports although the previous case ended
    // at 1200.
    ResetPipeline();
    g_pipeline.scanDone = c.state.scanDone;
    g_pipeline.scanFailed = c.state.scanFailed;
    g_pipeline.itemCount = c.state.itemCount;
    g_pipeline.discoveredBytes = c.state.discoveredBytes;
    g_pipeline.discoveredFiles = c.state.discoveredFiles;
    g_pipeline.bytesWritten = c.state.bytesWritten;
    g_pipeline.filesWritten = c.state.filesWritten;
    for (const ProgressStep& step : c.steps) {
      g_fakeTick = step.tick;
      // Fresh captures per step, so each step's output is compared alone.
      CapturedStream out(1);
      CapturedStream err(2);
      EmitProgress(step.extra, step.force);
      EXPECT_EQ(out.Finish(), step.expected) << "tick " << step.tick;
      EXPECT_EQ(err.Finish(), "") << "tick " << step.tick;
    }
  }
}

}  // namespace
