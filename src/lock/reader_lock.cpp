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

constexpr std::int32_t kTurnstileDepth = trace_depth::kReaderTurnstile;
constexpr std::int32_t kMutexDepth = trace_depth::kReaderMutex;
constexpr std::int32_t kRoomDepth = trace_depth::kReaderRoom;
constexpr std::int32_t kUnlockMutexDepth = trace_depth::kReaderUnlockMutex;

// The longest a reader try-lock waits for other readers to pass the turnstile and the counter
// mutex, which each holds for a few instructions unless the scheduler stops it there.
constexpr std::uint32_t kReaderPassingMs = 20;

// Under the counter mutex. Returns the count before this reader.
std::uint32_t count_reader_in(Management& area, Handle& handle, const HolderAccount& account) {
  const std::uint32_t now = account.reader_in(area);
  const std::uint32_t before = now - 1;
  ++handle.readerLocks;
  if (now > area.stats.maxReader) {
    area.stats.maxReader = now;
  }
  return before;
}

// A first reader that could not take the room leaves again, so no later reader skips the room
// wait on its count. It still holds the turnstile: no other reader can count itself in meanwhile.
// A reader whose time ran out waits here too, untimed: the count must come down, and the mutex
// is only ever held for a few instructions.
void count_first_reader_back_out(Management& area, Handle& handle, const HolderAccount& account) {
  const bool locked = wait_uninterrupted(handle.semId, SEMA_COUNTER_MUTEX);
  account.reader_out(area, false);
  --handle.readerLocks;
  if (locked) {
    signal_semaphore(handle.semId, SEMA_COUNTER_MUTEX);
  }
}

// How one reader lock call waits.
struct ReaderWaits {
  const Deadline* deadline;  // nullptr: waits for ever
  // A signal at the turnstile ends the call with kInterrupted, or the wait goes on.
  OnSignal atTurnstile;
  // The try: refused at once where a writer holds the room or waits for it. Other readers hold
  // the turnstile and the counter mutex only for a few instructions, so those are waited for.
  bool refuseBesideWriter;
};

// A writer holds the room, or one waits for it (holding the turnstile while it does).
bool writer_holds_or_waits(const ReaderCall& call) {
  return call.area().writerActive != 0 || semaphore_waiters(call.semId(), SEMA_NO_ACCESSING) > 0;
}

// Takes the turnstile, then the counter mutex; kDone when both are held, else the lock's result.
std::int32_t pass_turnstile_to_mutex(const ReaderCall& call, const ReaderWaits& waits) {
  const int semId = call.semId();
  const Deadline* deadline = waits.deadline;
  // Turnstile and counter mutex in one call when neither is held; else one wait each.
  const bool entered =
      done_in_one_call(semId, {take_step(SEMA_NO_WAITING), take_step(SEMA_COUNTER_MUTEX)});
  if (!entered && waits.refuseBesideWriter && writer_holds_or_waits(call)) {
    call.trace(TRACE_NO_SEMA, kTurnstileDepth);
    return kTryRefused;
  }
  if (!entered) {
    // The one wait a signal may break: the caller gets -4 and decides whether to come back.
    switch (wait_until(semId, SEMA_NO_WAITING, deadline, waits.atTurnstile)) {
      case WaitOutcome::taken:
        break;
      case WaitOutcome::interrupted:
        raise_shared(call.area().stats.readerAbort);
        call.trace(TRACE_NO_SEMA, kTurnstileDepth);
        return kInterrupted;
      case WaitOutcome::timed_out:
        call.trace(TRACE_NO_SEMA, kTurnstileDepth);
        return kTimedOut;
      case WaitOutcome::failed:
        return kSemaphoreFailed;
    }
  }
  call.trace(SEMA_COUNTER_MUTEX, kMutexDepth);
  if (entered) {
    return kDone;
  }
  const WaitOutcome mutex = wait_until(semId, SEMA_COUNTER_MUTEX, deadline, OnSignal::go_on);
  if (mutex != WaitOutcome::taken) {
    signal_semaphore(semId, SEMA_NO_WAITING);
    if (mutex == WaitOutcome::timed_out) {
      call.trace(TRACE_NO_SEMA, kMutexDepth);
    }
    call.trace(TRACE_NO_SEMA, kTurnstileDepth);
    return gave_up(mutex);
  }
  return kDone;
}

// The reader lock, untimed (deadline nullptr) or given up at the deadline. Every wait of a timed
// lock that runs out gives back what the lock holds, so a timed-out reader holds nothing.
std::int32_t lock_reader(Handle* handle, const char* caller, const ReaderWaits& waits) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const ReaderCall call(*handle, caller);
  const HolderAccount account(handle);
  Management& area = call.area();
  const int semId = call.semId();
  raise_shared(area.stats.readerLock);
  call.trace(SEMA_NO_WAITING, kTurnstileDepth, TRACE_KIND_LOCK);

  if (const std::int32_t failed = pass_turnstile_to_mutex(call, waits)) {
    return failed;
  }
  const bool firstReader = count_reader_in(area, *handle, account) == 0;

  // The first reader takes the room for all readers. Mutex back, room and turnstile back go in
  // one call when the room is free; a room held by a writer is waited for on its own, after the
  // mutex is back, since that writer needs the mutex to unlock.
  const bool left =
      firstReader
          ? done_in_one_call(semId, {signal_step(SEMA_COUNTER_MUTEX), take_step(SEMA_NO_ACCESSING),
                                     signal_step(SEMA_NO_WAITING)})
          : done_in_one_call(semId,
                             {signal_step(SEMA_COUNTER_MUTEX), signal_step(SEMA_NO_WAITING)});
  if (!left) {
    signal_semaphore(semId, SEMA_COUNTER_MUTEX);
  } else if (firstReader) {
    account.room_step(companion::kNoRoomStep);
  }
  call.trace(TRACE_NO_SEMA, kMutexDepth);
  call.trace(SEMA_NO_ACCESSING, kRoomDepth);

  // Holding the turnstile, the first reader waits here while a writer holds the room.
  std::int32_t result = kDone;
  if (!left && firstReader) {
    const bool refused = waits.refuseBesideWriter && area.writerActive != 0;
    const WaitOutcome room =
        refused ? WaitOutcome::timed_out
                : wait_until(semId, SEMA_NO_ACCESSING, waits.deadline, OnSignal::go_on);
    if (room != WaitOutcome::taken) {
      count_first_reader_back_out(area, *handle, account);
      call.trace(TRACE_NO_SEMA, kRoomDepth);
      result = refused ? kTryRefused : gave_up(room);
    } else {
      account.room_step(companion::kNoRoomStep);
    }
  }
  if (!left) {
    signal_semaphore(semId, SEMA_NO_WAITING);
  }
  call.trace(TRACE_NO_SEMA, kTurnstileDepth);
  return result;
}

}  // namespace

std::int32_t reader_lock(Handle* handle, const char* caller) {
  return profiled(handle, caller, profile::kReader, [&] {
    return lock_reader(handle, caller, {nullptr, OnSignal::give_up, false});
  });
}

std::int32_t reader_lock_timed(Handle* handle, const char* caller, std::uint32_t timeoutMs) {
  return profiled(handle, caller, profile::kReader, [&] {
    const Deadline deadline = deadline_after(timeoutMs);
    return lock_reader(handle, caller, {&deadline, OnSignal::give_up, false});
  });
}

std::int32_t reader_lock_through_signals(Handle* handle, const char* caller,
                                         std::uint32_t timeoutMs) {
  return profiled(handle, caller, profile::kReader, [&] {
    if (timeoutMs == kNoTimeout) {
      return lock_reader(handle, caller, {nullptr, OnSignal::go_on, false});
    }
    const Deadline deadline = deadline_after(timeoutMs);
    return lock_reader(handle, caller, {&deadline, OnSignal::go_on, false});
  });
}

std::int32_t reader_try_lock(Handle* handle, const char* caller) {
  return profiled(handle, caller, profile::kReader, [&] {
    const Deadline deadline = deadline_after(kReaderPassingMs);
    const std::int32_t result = lock_reader(handle, caller, {&deadline, OnSignal::go_on, true});
    // Out of time while passing: whoever held the turnstile that long was no passing reader.
    return result == kTimedOut ? kTryRefused : result;
  });
}

std::int32_t reader_unlock(Handle* handle, const char* caller) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const ProfiledUnlock profiled(handle);
  const ReaderCall call(*handle, caller);
  const HolderAccount account(handle);
  Management& area = call.area();
  raise_shared(area.stats.readerUnlock);
  call.trace(SEMA_COUNTER_MUTEX, kUnlockMutexDepth, TRACE_KIND_UNLOCK);

  if (!wait_uninterrupted(call.semId(), SEMA_COUNTER_MUTEX)) {
    call.trace(TRACE_NO_SEMA, kUnlockMutexDepth);
    return kSemaphoreFailed;
  }
  // Only a handle that holds a read lock may count a reader out; a stray unlock must not count
  // out another process's reader and let a writer in beside it.
  std::int32_t result = kNoReaderInside;
  std::uint32_t readersLeft = 0;
  if (area.readerCount > 0 && handle->readerLocks > 0) {
    readersLeft = account.reader_out(area, true);
    --handle->readerLocks;
    result = kDone;
  } else {
    raise_shared(area.stats.readerUnexpected);
  }
  // The last reader out gives the room back, only while it is 0, so it never rises above 1. In
  // one call with the mutex, the test and the signal cannot be split by a peer; would_wait means
  // the room is not 0, and then only the mutex is given back.
  const bool lastReader = result == kDone && readersLeft == 0;
  const GroupOutcome left = lastReader
                                ? in_one_call(call.semId(), {signal_step(SEMA_COUNTER_MUTEX),
                                                             zero_test_step(SEMA_NO_ACCESSING),
                                                             signal_step(SEMA_NO_ACCESSING)})
                                : GroupOutcome::not_applied;
  if (left != GroupOutcome::applied) {
    signal_semaphore(call.semId(), SEMA_COUNTER_MUTEX);
  }
  call.trace(TRACE_NO_SEMA, kUnlockMutexDepth);

  if (lastReader && left == GroupOutcome::not_applied &&
      semaphore_value(call.semId(), SEMA_NO_ACCESSING) == 0) {
    signal_semaphore(call.semId(), SEMA_NO_ACCESSING);
  }
  if (lastReader) {
    account.room_step(companion::kNoRoomStep);
  }
  call.trace(TRACE_NO_SEMA, kRoomDepth);
  if (result == kDone) {
    profiled.reader_left();
  }
  return result;
}

}  // namespace zrqsm

extern "C" {

std::int32_t zrq_shared_memory_interface_reader_lock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                     const char* caller) noexcept {
  return zrqsm::reader_lock(handle, caller);
}

std::int32_t zrq_shared_memory_interface_reader_lock_timed(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                           const char* caller,
                                                           std::uint32_t timeoutMs) noexcept {
  return zrqsm::reader_lock_timed(handle, caller, timeoutMs);
}

std::int32_t zrq_shared_memory_interface_reader_try_lock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                         const char* caller) noexcept {
  return zrqsm::reader_try_lock(handle, caller);
}

std::int32_t zrq_shared_memory_interface_reader_lock_through_signals(
    LIB_SHARED_MEM_IFACE_HANDLE* handle, const char* caller, std::uint32_t timeoutMs) noexcept {
  return zrqsm::reader_lock_through_signals(handle, caller, timeoutMs);
}

std::int32_t zrq_shared_memory_interface_reader_unlock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                       const char* caller) noexcept {
  return zrqsm::reader_unlock(handle, caller);
}
}
