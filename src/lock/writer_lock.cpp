#include "ipc/shared_counter.hpp"
#include "ipc/sysv.hpp"
#include "lock/lock.hpp"
#include "lock/lock_call.hpp"

namespace zrqsm {
namespace {

// Writer lock depths: 1 the turnstile, 2 the room, 3 the counter mutex. Depth 0 belongs to the
// try-lock's SEMA_TRY_WR_LOCK and to the unlock's counter mutex.
constexpr std::int32_t kTryDepth = 0;
constexpr std::int32_t kTurnstileDepth = 1;
constexpr std::int32_t kRoomDepth = 2;
constexpr std::int32_t kMutexDepth = 3;
constexpr std::int32_t kTryMutexDepth = 1;
constexpr std::int32_t kUnlockMutexDepth = 0;

// Under the counter mutex; false when the mutex cannot be had.
bool read_writer_active(int semId, const Management& area, bool& active) {
  if (!wait_uninterrupted(semId, SEMA_COUNTER_MUTEX)) {
    return false;
  }
  active = area.writerActive != 0;
  signal_semaphore(semId, SEMA_COUNTER_MUTEX);
  return true;
}

// The writer lock, untimed (deadline nullptr) or given up at the deadline. Signals do not break
// a writer's waits; a wait that fails for good or runs out of time gives back what it holds.
std::int32_t lock_writer(Handle* handle, const char* caller, const Deadline* deadline) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const WriterCall call(*handle, caller);
  Management& area = call.area();
  const int semId = call.semId();
  raise_shared(area.stats.writerLock);
  call.trace(SEMA_NO_WAITING, kTurnstileDepth, TRACE_KIND_LOCK);

  const WaitOutcome turnstile = wait_until(semId, SEMA_NO_WAITING, deadline, OnSignal::go_on);
  if (turnstile != WaitOutcome::taken) {
    if (turnstile == WaitOutcome::timed_out) {
      call.trace(TRACE_NO_SEMA, kTurnstileDepth);
    }
    return gave_up(turnstile);
  }
  call.trace(SEMA_NO_ACCESSING, kRoomDepth);
  // Holding the turnstile, wait for the readers inside (or the active writer) to leave. A writer
  // that gives up here hands the turnstile on, so the readers queued behind it get in.
  const WaitOutcome room = wait_until(semId, SEMA_NO_ACCESSING, deadline, OnSignal::go_on);
  if (room != WaitOutcome::taken) {
    signal_semaphore(semId, SEMA_NO_WAITING);
    if (room == WaitOutcome::timed_out) {
      call.trace(TRACE_NO_SEMA, kRoomDepth);
    }
    call.trace(TRACE_NO_SEMA, kTurnstileDepth);
    return gave_up(room);
  }
  call.trace(SEMA_COUNTER_MUTEX, kMutexDepth);
  const WaitOutcome mutex = wait_until(semId, SEMA_COUNTER_MUTEX, deadline, OnSignal::go_on);
  if (mutex != WaitOutcome::taken) {
    if (mutex == WaitOutcome::timed_out) {
      call.trace(TRACE_NO_SEMA, kMutexDepth);
    }
    signal_semaphore(semId, SEMA_NO_ACCESSING);
    call.trace(TRACE_NO_SEMA, kRoomDepth);
    signal_semaphore(semId, SEMA_NO_WAITING);
    call.trace(TRACE_NO_SEMA, kTurnstileDepth);
    return gave_up(mutex);
  }
  area.writerActive = 1;
  signal_semaphore(semId, SEMA_COUNTER_MUTEX);
  call.trace(TRACE_NO_SEMA, kMutexDepth);
  signal_semaphore(semId, SEMA_NO_WAITING);
  call.trace(TRACE_NO_SEMA, kTurnstileDepth);
  return kDone;
}

}  // namespace

std::int32_t writer_lock(Handle* handle, const char* caller) {
  return lock_writer(handle, caller, nullptr);
}

std::int32_t writer_lock_timed(Handle* handle, const char* caller, std::uint32_t timeoutMs) {
  const Deadline deadline = deadline_after(timeoutMs);
  return lock_writer(handle, caller, &deadline);
}

std::int32_t writer_try_lock(Handle* handle, const char* caller) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const WriterCall call(*handle, caller);
  Management& area = call.area();
  const int semId = call.semId();
  raise_shared(area.stats.writerTryCnt);
  call.trace(SEMA_TRY_WR_LOCK, kTryDepth, TRACE_KIND_TRY);

  if (take_without_waiting(semId, SEMA_TRY_WR_LOCK) != TakeOutcome::taken) {
    return kTryRefused;
  }
  call.trace(SEMA_COUNTER_MUTEX, kTryMutexDepth);
  bool writerActive = false;
  if (!read_writer_active(semId, area, writerActive)) {
    signal_semaphore(semId, SEMA_TRY_WR_LOCK);
    call.trace(TRACE_NO_SEMA, kTryDepth);
    return kSemaphoreFailed;
  }
  call.trace(TRACE_NO_SEMA, kTryMutexDepth);

  if (writerActive) {
    raise_shared(area.stats.writerTryBusy);
    signal_semaphore(semId, SEMA_TRY_WR_LOCK);
    call.trace(TRACE_NO_SEMA, kTryDepth, TRACE_KIND_BUSY);
    return kTryRefused;
  }
  // Readers inside, or a writer that got in since the look, are waited for here; other try-locks
  // are refused meanwhile, since this one keeps SEMA_TRY_WR_LOCK.
  raise_shared(area.stats.writerTrySucc);
  const std::int32_t result = writer_lock(handle, caller);
  signal_semaphore(semId, SEMA_TRY_WR_LOCK);
  call.trace(TRACE_NO_SEMA, kTryDepth);
  return result;
}

std::int32_t writer_unlock(Handle* handle, const char* caller) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const WriterCall call(*handle, caller);
  Management& area = call.area();
  const int semId = call.semId();
  raise_shared(area.stats.writerUnlock);
  call.trace(SEMA_COUNTER_MUTEX, kUnlockMutexDepth, TRACE_KIND_UNLOCK);

  if (!wait_uninterrupted(semId, SEMA_COUNTER_MUTEX)) {
    call.trace(TRACE_NO_SEMA, kUnlockMutexDepth);
    return kSemaphoreFailed;
  }
  // Without an active writer no semaphore is touched, so a stray unlock cannot lift the room
  // above 1.
  const bool giveRoomBack = area.writerActive != 0;
  if (giveRoomBack) {
    area.writerActive = 0;
  } else {
    raise_shared(area.stats.writerUnlockBefore);
  }
  signal_semaphore(semId, SEMA_COUNTER_MUTEX);
  call.trace(TRACE_NO_SEMA, kUnlockMutexDepth);
  if (giveRoomBack) {
    signal_semaphore(semId, SEMA_NO_ACCESSING);
  }
  call.trace(TRACE_NO_SEMA, kRoomDepth);
  return kDone;
}

}  // namespace zrqsm

extern "C" {

std::int32_t zrq_shared_memory_interface_writer_lock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                     const char* caller) noexcept {
  return zrqsm::writer_lock(handle, caller);
}

std::int32_t zrq_shared_memory_interface_writer_lock_timed(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                           const char* caller,
                                                           std::uint32_t timeoutMs) noexcept {
  return zrqsm::writer_lock_timed(handle, caller, timeoutMs);
}

std::int32_t zrq_shared_memory_interface_writer_try_lock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                         const char* caller) noexcept {
  return zrqsm::writer_try_lock(handle, caller);
}

std::int32_t zrq_shared_memory_interface_writer_unlock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                       const char* caller) noexcept {
  return zrqsm::writer_unlock(handle, caller);
}
}
