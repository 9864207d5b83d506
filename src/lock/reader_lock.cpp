#include "ipc/shared_counter.hpp"
#include "ipc/sysv.hpp"
#include "lock/lock.hpp"
#include "lock/lock_call.hpp"

namespace zrqsm {
namespace {

// Reader depths: 0 the turnstile, 1 the counter mutex, 2 the room.
constexpr std::int32_t kTurnstileDepth = 0;
constexpr std::int32_t kMutexDepth = 1;
constexpr std::int32_t kRoomDepth = 2;
// The unlock notes its counter mutex at depth 0.
constexpr std::int32_t kUnlockMutexDepth = 0;

// Under the counter mutex. Returns the count before this reader.
std::uint32_t count_reader_in(Management& area, Handle& handle) {
  const std::uint32_t before = area.readerCount;
  const std::uint32_t now = before + 1;
  area.readerCount = now;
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
void count_first_reader_back_out(Management& area, Handle& handle) {
  const bool locked = wait_uninterrupted(handle.semId, SEMA_COUNTER_MUTEX);
  --area.readerCount;
  --handle.readerLocks;
  if (locked) {
    signal_semaphore(handle.semId, SEMA_COUNTER_MUTEX);
  }
}

// The reader lock, untimed (deadline nullptr) or given up at the deadline. Every wait of a timed
// lock that runs out gives back what the lock holds, so a timed-out reader holds nothing.
std::int32_t lock_reader(Handle* handle, const char* caller, const Deadline* deadline) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const ReaderCall call(*handle, caller);
  Management& area = call.area();
  raise_shared(area.stats.readerLock);
  call.trace(SEMA_NO_WAITING, kTurnstileDepth, TRACE_KIND_LOCK);

  // The one wait a signal may break: the caller gets -4 and decides whether to come back.
  switch (wait_until(call.semId(), SEMA_NO_WAITING, deadline, OnSignal::give_up)) {
    case WaitOutcome::taken:
      break;
    case WaitOutcome::interrupted:
      raise_shared(area.stats.readerAbort);
      call.trace(TRACE_NO_SEMA, kTurnstileDepth);
      return kInterrupted;
    case WaitOutcome::timed_out:
      call.trace(TRACE_NO_SEMA, kTurnstileDepth);
      return kTimedOut;
    case WaitOutcome::failed:
      return kSemaphoreFailed;
  }

  call.trace(SEMA_COUNTER_MUTEX, kMutexDepth);
  const WaitOutcome mutex = wait_until(call.semId(), SEMA_COUNTER_MUTEX, deadline, OnSignal::go_on);
  if (mutex != WaitOutcome::taken) {
    signal_semaphore(call.semId(), SEMA_NO_WAITING);
    if (mutex == WaitOutcome::timed_out) {
      call.trace(TRACE_NO_SEMA, kMutexDepth);
    }
    call.trace(TRACE_NO_SEMA, kTurnstileDepth);
    return gave_up(mutex);
  }
  const std::uint32_t readersBefore = count_reader_in(area, *handle);
  signal_semaphore(call.semId(), SEMA_COUNTER_MUTEX);
  call.trace(TRACE_NO_SEMA, kMutexDepth);
  call.trace(SEMA_NO_ACCESSING, kRoomDepth);

  // The first reader takes the room for all readers; it waits here while a writer holds it.
  std::int32_t result = kDone;
  if (readersBefore == 0) {
    const WaitOutcome room = wait_until(call.semId(), SEMA_NO_ACCESSING, deadline, OnSignal::go_on);
    if (room != WaitOutcome::taken) {
      count_first_reader_back_out(area, *handle);
      call.trace(TRACE_NO_SEMA, kRoomDepth);
      result = gave_up(room);
    }
  }
  signal_semaphore(call.semId(), SEMA_NO_WAITING);
  call.trace(TRACE_NO_SEMA, kTurnstileDepth);
  return result;
}

}  // namespace

std::int32_t reader_lock(Handle* handle, const char* caller) {
  return lock_reader(handle, caller, nullptr);
}

std::int32_t reader_lock_timed(Handle* handle, const char* caller, std::uint32_t timeoutMs) {
  const Deadline deadline = deadline_after(timeoutMs);
  return lock_reader(handle, caller, &deadline);
}

std::int32_t reader_unlock(Handle* handle, const char* caller) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const ReaderCall call(*handle, caller);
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
    readersLeft = --area.readerCount;
    --handle->readerLocks;
    result = kDone;
  } else {
    raise_shared(area.stats.readerUnexpected);
  }
  signal_semaphore(call.semId(), SEMA_COUNTER_MUTEX);
  call.trace(TRACE_NO_SEMA, kUnlockMutexDepth);

  // The last reader out gives the room back; the value check keeps it from rising above 1.
  if (result == kDone && readersLeft == 0 &&
      semaphore_value(call.semId(), SEMA_NO_ACCESSING) == 0) {
    signal_semaphore(call.semId(), SEMA_NO_ACCESSING);
  }
  call.trace(TRACE_NO_SEMA, kRoomDepth);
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

std::int32_t zrq_shared_memory_interface_reader_unlock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                       const char* caller) noexcept {
  return zrqsm::reader_unlock(handle, caller);
}
}
