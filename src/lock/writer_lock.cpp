#include "ipc/semaphore_calls.hpp"
#include "ipc/shared_counter.hpp"
#include "ipc/trace_depths.hpp"
#include "lock/grouped_steps.hpp"
#include "lock/holder_account.hpp"
#include "lock/lock.hpp"
#include "lock/lock_call.hpp"
#include "lock/lock_profile.hpp"

namespace zrqsm {
namespace {

constexpr std::int32_t kTryDepth = trace_depth::kWriterTry;
constexpr std::int32_t kTurnstileDepth = trace_depth::kWriterTurnstile;
constexpr std::int32_t kRoomDepth = trace_depth::kWriterRoom;
constexpr std::int32_t kMutexDepth = trace_depth::kWriterMutex;
constexpr std::int32_t kTryMutexDepth = trace_depth::kWriterTryMutex;
constexpr std::int32_t kUnlockMutexDepth = trace_depth::kWriterUnlockMutex;

// What a try-lock that found no active writer still holds as it goes on to the writer lock: the
// counter mutex, given back before the lock's first wait, and SEMA_TRY_WR_LOCK, given back once
// the lock is held. Where the lock groups its steps it gives them back in its own calls; each
// flag tells afterwards whether that semaphore is still held.
struct TryHolds {
  bool mutex = false;
  bool trySemaphore = false;
};

// The writer's entry when it could not be made in one call: the turnstile, the room and the
// counter mutex, one wait each. kDone when all three are held; otherwise what was taken is given
// back and the result says why.
std::int32_t enter_step_by_step(const WriterCall& call, const HolderAccount& account,
                                const Deadline* deadline) {
  const int semId = call.semId();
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
  account.room_step(companion::kWriterHasRoom);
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
  return kDone;
}

// The writer lock, untimed (deadline nullptr) or given up at the deadline. Signals do not break
// a writer's waits.
std::int32_t lock_for_writing(const WriterCall& call, const HolderAccount& account, TryHolds& holds,
                              const Deadline* deadline) {
  Management& area = call.area();
  const int semId = call.semId();
  raise_shared(area.stats.writerLock);
  account.room_step(companion::kWriterEntering);
  call.trace(SEMA_NO_WAITING, kTurnstileDepth, TRACE_KIND_LOCK);

  // Turnstile, room and mutex in one call when none of them is held. A writer that has to wait
  // takes them one at a time instead: it keeps the turnstile while it waits for the room, so
  // readers that arrive after it queue behind it.
  const bool entered =
      holds.mutex
          ? done_in_one_call(semId, {signal_step(SEMA_COUNTER_MUTEX), take_step(SEMA_NO_WAITING),
                                     take_step(SEMA_NO_ACCESSING), take_step(SEMA_COUNTER_MUTEX)})
          : done_in_one_call(semId, {take_step(SEMA_NO_WAITING), take_step(SEMA_NO_ACCESSING),
                                     take_step(SEMA_COUNTER_MUTEX)});
  if (!entered && holds.mutex) {
    signal_semaphore(semId, SEMA_COUNTER_MUTEX);
  }
  holds.mutex = false;

  if (entered) {
    call.trace(SEMA_NO_ACCESSING, kRoomDepth);
    call.trace(SEMA_COUNTER_MUTEX, kMutexDepth);
  } else if (const std::int32_t failed = enter_step_by_step(call, account, deadline)) {
    account.room_step(companion::kNoRoomStep);
    return failed;
  }
  account.writer_in(area);
  const bool left =
      holds.trySemaphore
          ? done_in_one_call(semId, {signal_step(SEMA_COUNTER_MUTEX), signal_step(SEMA_NO_WAITING),
                                     signal_step(SEMA_TRY_WR_LOCK)})
          : done_in_one_call(semId,
                             {signal_step(SEMA_COUNTER_MUTEX), signal_step(SEMA_NO_WAITING)});
  if (left) {
    holds.trySemaphore = false;
  } else {
    signal_semaphore(semId, SEMA_COUNTER_MUTEX);
  }
  call.trace(TRACE_NO_SEMA, kMutexDepth);
  if (!left) {
    signal_semaphore(semId, SEMA_NO_WAITING);
  }
  call.trace(TRACE_NO_SEMA, kTurnstileDepth);
  return kDone;
}

std::int32_t lock_writer(Handle* handle, const char* caller, const Deadline* deadline) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  TryHolds nothingHeld;
  return lock_for_writing(WriterCall(*handle, caller), HolderAccount(handle), nothingHeld,
                          deadline);
}

std::int32_t try_lock_writer(Handle* handle, const char* caller) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const WriterCall call(*handle, caller);
  Management& area = call.area();
  const int semId = call.semId();
  raise_shared(area.stats.writerTryCnt);
  call.trace(SEMA_TRY_WR_LOCK, kTryDepth, TRACE_KIND_TRY);

  // The take stays a call of its own: grouped with the mutex, a refusal would cost a second call
  // to tell a try-lock under way from a mutex in use.
  if (take_without_waiting(semId, SEMA_TRY_WR_LOCK) != TakeOutcome::taken) {
    return kTryRefused;
  }
  call.trace(SEMA_COUNTER_MUTEX, kTryMutexDepth);
  if (!wait_uninterrupted(semId, SEMA_COUNTER_MUTEX)) {
    signal_semaphore(semId, SEMA_TRY_WR_LOCK);
    call.trace(TRACE_NO_SEMA, kTryDepth);
    return kSemaphoreFailed;
  }

  if (area.writerActive != 0) {
    raise_shared(area.stats.writerTryBusy);
    const bool left =
        done_in_one_call(semId, {signal_step(SEMA_COUNTER_MUTEX), signal_step(SEMA_TRY_WR_LOCK)});
    if (!left) {
      signal_semaphore(semId, SEMA_COUNTER_MUTEX);
    }
    call.trace(TRACE_NO_SEMA, kTryMutexDepth);
    if (!left) {
      signal_semaphore(semId, SEMA_TRY_WR_LOCK);
    }
    call.trace(TRACE_NO_SEMA, kTryDepth, TRACE_KIND_BUSY);
    return kTryRefused;
  }
  call.trace(TRACE_NO_SEMA, kTryMutexDepth);
  // Readers inside, or a writer that got in since the look, are waited for here; other try-locks
  // are refused meanwhile, since this one keeps SEMA_TRY_WR_LOCK.
  raise_shared(area.stats.writerTrySucc);
  TryHolds holds{.mutex = true, .trySemaphore = true};
  const std::int32_t result = lock_for_writing(call, HolderAccount(handle), holds, nullptr);
  if (holds.trySemaphore) {
    signal_semaphore(semId, SEMA_TRY_WR_LOCK);
  }
  call.trace(TRACE_NO_SEMA, kTryDepth);
  return result;
}

}  // namespace

std::int32_t writer_lock(Handle* handle, const char* caller) {
  return profiled(handle, caller, profile::kWriter,
                  [&] { return lock_writer(handle, caller, nullptr); });
}

std::int32_t writer_lock_timed(Handle* handle, const char* caller, std::uint32_t timeoutMs) {
  return profiled(handle, caller, profile::kWriter, [&] {
    const Deadline deadline = deadline_after(timeoutMs);
    return lock_writer(handle, caller, &deadline);
  });
}

std::int32_t writer_try_lock(Handle* handle, const char* caller) {
  return profiled(handle, caller, profile::kWriter,
                  [&] { return try_lock_writer(handle, caller); });
}

std::int32_t writer_unlock(Handle* handle, const char* caller) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  ProfiledUnlock profiled(handle);
  const WriterCall call(*handle, caller);
  const HolderAccount account(handle);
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
    account.writer_out(area);
    profiled.writer_leaving();
  } else {
    raise_shared(area.stats.writerUnlockBefore);
  }
  const bool left = giveRoomBack && done_in_one_call(semId, {signal_step(SEMA_COUNTER_MUTEX),
                                                             signal_step(SEMA_NO_ACCESSING)});
  if (!left) {
    signal_semaphore(semId, SEMA_COUNTER_MUTEX);
  }
  call.trace(TRACE_NO_SEMA, kUnlockMutexDepth);
  if (giveRoomBack && !left) {
    signal_semaphore(semId, SEMA_NO_ACCESSING);
  }
  if (giveRoomBack) {
    account.room_step(companion::kNoRoomStep);
  }
  call.trace(TRACE_NO_SEMA, kRoomDepth);
  profiled.writer_left();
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
