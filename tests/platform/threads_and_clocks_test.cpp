// Threads, critical sections, condition variables, clocks and _wtoi.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <time.h>

#include <atomic>

#include "posix_test_hooks.h"
#include "win32.h"

namespace {

// A gate the test opens when it is ready, so a thread's progress never depends on timing.
struct Gate {
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE changed;
  bool open = false;
  int arrived = 0;

  Gate() {
    InitializeCriticalSection(&lock);
    InitializeConditionVariable(&changed);
  }
  ~Gate() { DeleteCriticalSection(&lock); }

  void Pass() {
    EnterCriticalSection(&lock);
    ++arrived;
    WakeAllConditionVariable(&changed);
    while (!open) SleepConditionVariableCS(&changed, &lock, INFINITE);
    LeaveCriticalSection(&lock);
  }
  void WaitForArrivals(int count) {
    EnterCriticalSection(&lock);
    while (arrived < count) SleepConditionVariableCS(&changed, &lock, INFINITE);
    LeaveCriticalSection(&lock);
  }
  void Open() {
    EnterCriticalSection(&lock);
    open = true;
    WakeAllConditionVariable(&changed);
    LeaveCriticalSection(&lock);
  }
};

DWORD WINAPI PassGateAndReturn(LPVOID parameter) {
  static_cast<Gate*>(parameter)->Pass();
  return 7;
}

TEST(Threads, WaitTimesOutWhileTheThreadRunsThenCollectsItsResult) {
  Gate gate;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, PassGateAndReturn, &gate, 0, &id);
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(0u, id);
  gate.WaitForArrivals(1);
  // The thread is held at the gate, so both waits must time out, whatever the scheduler does.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 5));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
  gate.Open();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  // A finished thread stays signalled.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(7u, code);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, FiniteWaitSeesTheEndAndClosingARunningThreadLetsItFinish) {
  Gate finished;
  HANDLE thread = CreateThread(nullptr, 0, PassGateAndReturn, &finished, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  finished.Open();
  DWORD result;
  // Generous: the thread needs no more than a scheduling slot to end.
  while ((result = WaitForSingleObject(thread, 100)) == static_cast<DWORD>(WAIT_TIMEOUT)) {
  }
  EXPECT_EQ(WAIT_OBJECT_0, result);
  EXPECT_TRUE(CloseHandle(thread));

  // Closed before it ends: the thread is detached and still runs to its end.
  static Gate held;
  static std::atomic<bool> ran{false};
  HANDLE detached = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        held.Pass();
        ran = true;
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(nullptr, detached);
  held.WaitForArrivals(1);
  EXPECT_TRUE(CloseHandle(detached));
  held.Open();
  for (int i = 0; i < 10000000 && !ran; ++i) sched_yield();
  EXPECT_TRUE(ran);
}

TEST(Threads, RefusesWhatItCannotDo) {
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  const DWORD kCreateSuspended = 0x4;
  SetLastError(0);
  EXPECT_EQ(nullptr,
            CreateThread(nullptr, 0, PassGateAndReturn, nullptr, kCreateSuspended, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(0);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(INVALID_HANDLE_VALUE, INFINITE));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(ConditionVariable, TimedSleepEndsWithTimeoutAndWakeReleasesAnInfiniteOne) {
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE condition;
  InitializeCriticalSection(&lock);
  InitializeConditionVariable(&condition);
  EnterCriticalSection(&lock);
  // Nobody wakes it, so it ends by its time limit; a spurious wake-up (allowed on both
  // platforms) only means another try.
  BOOL woken = TRUE;
  for (int attempt = 0; attempt < 100 && woken; ++attempt) {
    SetLastError(0);
    woken = SleepConditionVariableCS(&condition, &lock, 1);
  }
  EXPECT_FALSE(woken);
  EXPECT_EQ(ERROR_TIMEOUT, GetLastError());
  // The section is held again after the timeout.
  LeaveCriticalSection(&lock);

  // Re-entrant, as Windows critical sections are.
  EnterCriticalSection(&lock);
  EnterCriticalSection(&lock);
  LeaveCriticalSection(&lock);
  LeaveCriticalSection(&lock);
  DeleteCriticalSection(&lock);

  // Wake with WakeConditionVariable (a single waiter) through the gate's protocol.
  Gate gate;
  HANDLE thread = CreateThread(nullptr, 0, PassGateAndReturn, &gate, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  gate.WaitForArrivals(1);
  EnterCriticalSection(&gate.lock);
  gate.open = true;
  WakeConditionVariable(&gate.changed);
  LeaveCriticalSection(&gate.lock);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  EXPECT_TRUE(CloseHandle(thread));
}

// Four threads each enter the section twice (the second time re-entrant) around a plain
// counter: any lapse in exclusion shows as a lost update, or as a race under TSan.
struct Counter {
  CRITICAL_SECTION lock;
  long value = 0;
};

DWORD WINAPI CountUnderNestedHolds(LPVOID parameter) {
  auto* counter = static_cast<Counter*>(parameter);
  for (int i = 0; i < 20000; ++i) {
    EnterCriticalSection(&counter->lock);
    EnterCriticalSection(&counter->lock);
    const long seen = counter->value;
    LeaveCriticalSection(&counter->lock);
    counter->value = seen + 1;  // still held once
    LeaveCriticalSection(&counter->lock);
  }
  return 0;
}

TEST(CriticalSection, NestedHoldsExcludeOtherThreads) {
  Counter counter;
  InitializeCriticalSection(&counter.lock);
  HANDLE threads[4];
  for (HANDLE& thread : threads) {
    thread = CreateThread(nullptr, 0, CountUnderNestedHolds, &counter, 0, nullptr);
    ASSERT_NE(nullptr, thread);
  }
  for (HANDLE thread : threads) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    CloseHandle(thread);
  }
  EXPECT_EQ(4 * 20000, counter.value);
  DeleteCriticalSection(&counter.lock);
}

std::atomic<ULONGLONG> fakeTicks{0};
ULONGLONG FakeTicks() { return fakeTicks.load(); }

TEST(Clocks, TickCountSeamAndMonotonicClock) {
  PosixSetTickCountSource(FakeTicks);
  fakeTicks = 199;
  EXPECT_EQ(199u, GetTickCount64());
  fakeTicks = 0xFFFFFFFFull + 5;  // beyond 32 bits, where GetTickCount would wrap
  EXPECT_EQ(0xFFFFFFFFull + 5, GetTickCount64());
  PosixSetTickCountSource(nullptr);

  // The real clock: milliseconds of CLOCK_MONOTONIC, never going back.
  struct timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  const ULONGLONG first = GetTickCount64();
  const ULONGLONG second = GetTickCount64();
  struct timespec after;
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_LE(static_cast<ULONGLONG>(before.tv_sec) * 1000 + before.tv_nsec / 1000000, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, static_cast<ULONGLONG>(after.tv_sec) * 1000 + after.tv_nsec / 1000000);

  const time_t low = time(nullptr);
  __time64_t stored = 0;
  const __time64_t now = _time64(&stored);
  const time_t high = time(nullptr);
  EXPECT_EQ(now, stored);
  EXPECT_LE(low, now);
  EXPECT_LE(now, high);
}

TEST(Wtoi, ParsesLikeTheCRunTime) {
  struct Case {
    const wchar_t* text;
    int value;
    bool outOfRange;
  };
  const Case cases[] = {
      {L"0", 0, false},
      {L"42", 42, false},
      {L"-17", -17, false},
      {L"+8", 8, false},
      {L" \t\n\v\f\r12", 12, false},
      {L"12abc", 12, false},
      {L"1 2", 1, false},
      {L"", 0, false},
      {L"abc", 0, false},
      {L"-", 0, false},
      {L"+-3", 0, false},
      {L"--3", 0, false},
      {L"007", 7, false},
      {L"2147483647", INT_MAX, false},
      {L"-2147483648", INT_MIN, false},
      {L"2147483648", INT_MAX, true},
      {L"-2147483649", INT_MIN, true},
      {L"99999999999999999999999", INT_MAX, true},
      {L"-99999999999999999999999", INT_MIN, true},
      {L"\x00A0"
       L"5",
       0, false},             // no-break space is not white space here
      {L"\xFF11", 0, false},  // a full-width digit is not a digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    errno = 0;
    EXPECT_EQ(c.value, _wtoi(c.text));
    EXPECT_EQ(c.outOfRange ? ERANGE : 0, errno);
  }
}

}  // namespace
