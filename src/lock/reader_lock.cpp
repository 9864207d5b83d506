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
void count_first_reader_back_out(Management& area, Handle& handle) {
  const bool locked = wait_uninterrupted(handle.semId, SEMA_COUNTER_MUTEX);
  --area.readerCount;
  --handle.readerLocks;
  if (locked) {
    signal_semaphore(handle.semId, SEMA_COUNTER_MUTEX);
  }
}

}  // namespace

std::int32_t reader_lock(Handle* handle, const char* caller) {
  if (const std::int32_t refused = check_handle(handle)) {
    return refused;
  }
  const ReaderCall call(*handle, caller);
  Management& area = call.area();
  raise_shared(area.stats.readerLock);
  call.trace(SEMA_NO_WAITING, kTurnstileDepth, TRACE_KIND_LOCK);

  // The one wait a signal may break: the caller gets -4 and decides whether to come back.
  switch (wait_once(call.semId(), SEMA_NO_WAITING)) {
    case WaitOutcome::taken:
      break;
    case WaitOutcome::interrupted:
      raise_shared(area.stats.readerAbort);
      call.trace(TRACE_NO_SEMA, kTurnstileDepth);
      return kInterrupted;
    case WaitOutcome::failed:
      return kSemaphoreFailed;
  }

  call.trace(SEMA_COUNTER_MUTEX, kMutexDepth);
  if (!wait_uninterrupted(call.semId(), SEMA_COUNTER_MUTEX)) {
    signal_semaphore(call.semId(), SEMA_NO_WAITING);
    call.trace(TRACE_NO_SEMA, kTurnstileDepth);
    return kSemaphoreFailed;
  }
  const std::uint32_t readersBefore = count_reader_in(area, *handle);
  signal_semaphore(call.semId(), SEMA_COUNTER_MUTEX);
  call.trace(TRACE_NO_SEMA, kMutexDepth);
  call.trace(SEMA_NO_ACCESSING, kRoomDepth);

  // The first reader takes the room for all readers; it waits here while a writer holds it.
  std::int32_t result = kDone;
  if (readersBefore == 0 && !wait_uninterrupted(call.semId(), SEMA_NO_ACCESSING)) {
    count_first_reader_back_out(area, *handle);
    call.trace(TRACE_NO_SEMA, kRoomDepth);
    result = kSemaphoreFailed;
  }
  signal_semaphore(call.semId(), SEMA_NO_WAITING);
  call.trace(TRACE_NO_SEMA, kTurnstileDepth);
  return result;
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

std::int32_t zrq_shared_memory_interface_reader_unlock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                       const char* caller) noexcept {
  return zrqsm::reader_unlock(handle, caller);
}
}
