// Where each lock call notes a semaphore in its caller's trace record: semas[depth] is the
// semaphore the caller waits for or holds at that step of the call. The lock paths write these
// depths, and `zrqsm recover` reads them to tell which record shows a dead holder's step, so both
// take them from here.
#pragma once

#include <cstdint>

namespace zrqsm::trace_depth {

// Reader lock: the turnstile, the counter mutex, the room. The reader unlock notes its counter
// mutex at depth 0 and the room it may give back at depth 2.
inline constexpr std::int32_t kReaderTurnstile = 0;
inline constexpr std::int32_t kReaderMutex = 1;
inline constexpr std::int32_t kReaderRoom = 2;
inline constexpr std::int32_t kReaderUnlockMutex = 0;

// Writer lock: the turnstile, the room, the counter mutex. Depth 0 belongs to the try-lock's
// SEMA_TRY_WR_LOCK, with the counter mutex it looks under at depth 1, and to the writer unlock's
// counter mutex; the unlock notes the room at depth 2.
inline constexpr std::int32_t kWriterTry = 0;
inline constexpr std::int32_t kWriterTryMutex = 1;
inline constexpr std::int32_t kWriterTurnstile = 1;
inline constexpr std::int32_t kWriterRoom = 2;
inline constexpr std::int32_t kWriterMutex = 3;
inline constexpr std::int32_t kWriterUnlockMutex = 0;

}  // namespace zrqsm::trace_depth
