// The region's readers-writer lock: a turnstile (SEMA_NO_WAITING) that every reader and writer
// passes in turn, a room lock (SEMA_NO_ACCESSING) held by the readers together or by one writer,
// and a short mutex (SEMA_COUNTER_MUTEX) over the shared counters. A writer keeps the turnstile
// while it waits for the room, so readers that arrive after it queue behind it.
//
// Result codes are those of the public header. No call here allocates or writes to a stream
// unless a semaphore operation fails.
#pragma once

#include "ipc/layout.hpp"

#include <cstdint>

namespace zrqsm {

std::int32_t reader_lock(Handle* handle, const char* caller);
// The reader lock, given up after timeoutMs (0: tried once without waiting).
std::int32_t reader_lock_timed(Handle* handle, const char* caller, std::uint32_t timeoutMs);
// The reader lock, refused (kTryRefused) where a writer holds the room or waits for it; it waits
// only, and briefly, for other readers passing the turnstile and the counter mutex.
std::int32_t reader_try_lock(Handle* handle, const char* caller);
// The reader lock whose waits a signal does not end: no kInterrupted, no line and no count for a
// signal. timeoutMs as for the timed lock; kNoTimeout waits for ever.
inline constexpr std::uint32_t kNoTimeout = ZRQSM_NO_TIMEOUT;
std::int32_t reader_lock_through_signals(Handle* handle, const char* caller,
                                         std::uint32_t timeoutMs);
std::int32_t reader_unlock(Handle* handle, const char* caller);
std::int32_t writer_lock(Handle* handle, const char* caller);
// The writer lock, given up after timeoutMs (0: tried once without waiting).
std::int32_t writer_lock_timed(Handle* handle, const char* caller, std::uint32_t timeoutMs);
std::int32_t writer_try_lock(Handle* handle, const char* caller);
std::int32_t writer_unlock(Handle* handle, const char* caller);

}  // namespace zrqsm
