// Threads: CreateThread on pthreads, waiting for their end, closing their handles.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "posix_internal.h"
#include "win32.h"

namespace posix_platform {
namespace {

// Shared by the handle and the running thread; whichever lets go last frees it, so a
// handle may be closed while its thread still runs.
struct ThreadHandle {
  HandleHeader header;
  pthread_t thread;
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  pthread_mutex_t mutex;
  pthread_cond_t finishedCondition;
  bool finished;
  bool joined;
  DWORD result;
  std::atomic<int> references;
};

void Release(ThreadHandle* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  pthread_cond_destroy(&thread->finishedCondition);
  pthread_mutex_destroy(&thread->mutex);
  delete thread;
}

void* RunThread(void* argument) {
  auto* thread = static_cast<ThreadHandle*>(argument);
  const DWORD result = thread->start(thread->parameter);
  pthread_mutex_lock(&thread->mutex);
  thread->result = result;
  thread->finished = true;
  pthread_cond_broadcast(&thread->finishedCondition);
  pthread_mutex_unlock(&thread->mutex);
  Release(thread);
  return nullptr;
}

std::atomic<DWORD> nextThreadId{1};

}  // namespace

BOOL CloseThreadHandle(HandleHeader* handle) {
  auto* thread = reinterpret_cast<ThreadHandle*>(handle);
  pthread_mutex_lock(&thread->mutex);
  // Nobody can wait for the thread any more: let it clean up after itself.
  if (!thread->joined) {
    pthread_detach(thread->thread);
    thread->joined = true;
  }
  thread->header.kind = HandleKind::kClosed;
  pthread_mutex_unlock(&thread->mutex);
  Release(thread);
  return TRUE;
}

}  // namespace posix_platform

using namespace posix_platform;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*security*/, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId) {
  // Starting suspended is not supported; the stack size is always a reservation here.
  constexpr DWORD kStackSizeIsReservation = 0x00010000u;
  if (startAddress == nullptr || (creationFlags & ~kStackSizeIsReservation) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* thread = new (std::nothrow) ThreadHandle();
  if (thread == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  thread->header.kind = HandleKind::kThread;
  thread->start = startAddress;
  thread->parameter = parameter;
  thread->references.store(2, std::memory_order_relaxed);
  pthread_mutex_init(&thread->mutex, nullptr);
  InitializeMonotonicCondition(&thread->finishedCondition);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackSize != 0) {
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, stackSize < minimum ? minimum : stackSize);
  }
  const int error = pthread_create(&thread->thread, &attributes, RunThread, thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    pthread_cond_destroy(&thread->finishedCondition);
    pthread_mutex_destroy(&thread->mutex);
    delete thread;
    // EAGAIN: out of threads or of memory for another stack.
    SetLastError(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(error));
    return nullptr;
  }
  if (threadId != nullptr) *threadId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return thread;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto* thread = reinterpret_cast<ThreadHandle*>(CheckHandle(handle, HandleKind::kThread));
  if (thread == nullptr) return WAIT_FAILED;
  const struct timespec deadline =
      milliseconds == INFINITE ? timespec{} : MonotonicDeadline(milliseconds);
  pthread_mutex_lock(&thread->mutex);
  while (!thread->finished) {
    if (milliseconds == INFINITE) {
      pthread_cond_wait(&thread->finishedCondition, &thread->mutex);
    } else if (pthread_cond_timedwait(&thread->finishedCondition, &thread->mutex, &deadline) ==
                   ETIMEDOUT &&
               !thread->finished) {
      pthread_mutex_unlock(&thread->mutex);
      return WAIT_TIMEOUT;
    }
  }
  // The thread has left its routine; joining only collects it.
  if (!thread->joined) {
    pthread_join(thread->thread, nullptr);
    thread->joined = true;
  }
  pthread_mutex_unlock(&thread->mutex);
  return WAIT_OBJECT_0;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  auto* thread = reinterpret_cast<ThreadHandle*>(CheckHandle(handle, HandleKind::kThread));
  if (thread == nullptr) return FALSE;
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pthread_mutex_lock(&thread->mutex);
  *exitCode = thread->finished ? thread->result : STILL_ACTIVE;
  pthread_mutex_unlock(&thread->mutex);
  return TRUE;
}
