// Critical sections and condition variables on pthreads.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "posix_internal.h"
#include "win32.h"

namespace posix_platform {

// The clock is set in the attributes before pthread_cond_init because a condition variable's clock
// cannot be changed once it is initialised; deadlines for it must then come from
// MonotonicDeadline.
void InitializeMonotonicCondition(pthread_cond_t* condition) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(condition, &attributes);
  pthread_condattr_destroy(&attributes);
}

struct timespec MonotonicDeadline(DWORD milliseconds) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  // tv_nsec starts below one second and the remainder adds less than one, so a single carry
  // suffices: 900000000 ns plus 1500 ms gives 1 s and 1400000000 ns, carried to 2 s and 400000000
  // ns.
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace posix_platform

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  // Windows critical sections may be entered again by the thread that holds them.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// The mutex is recursive, so each Enter by the holding thread must be matched by its own Leave
// before another thread can enter.
void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }

void InitializeConditionVariable(PCONDITION_VARIABLE condition) {
  posix_platform::InitializeMonotonicCondition(&condition->cond);
}

// The section must be held exactly once: a recursive hold would stay held by the waiting
// thread, as it would on Windows.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE condition, PCRITICAL_SECTION section,
                              DWORD milliseconds) {
  // With no deadline the wait returns only after a wake, which may be spurious, so callers recheck
  // what they wait for.
  if (milliseconds == INFINITE) {
    pthread_cond_wait(&condition->cond, &section->mutex);
    return TRUE;
  }
  const struct timespec deadline = posix_platform::MonotonicDeadline(milliseconds);
  // Only ETIMEDOUT yields FALSE; on every return the mutex is held again by this thread.
  if (pthread_cond_timedwait(&condition->cond, &section->mutex, &deadline) == ETIMEDOUT) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

void WakeConditionVariable(PCONDITION_VARIABLE condition) { pthread_cond_signal(&condition->cond); }

void WakeAllConditionVariable(PCONDITION_VARIABLE condition) {
  pthread_cond_broadcast(&condition->cond);
}
