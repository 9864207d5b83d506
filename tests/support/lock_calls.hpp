// Every lock call of the C interface, with what it gives and logs when its semaphore set no longer
// exists: the line of its first wait only, since no wait succeeded that a signal would answer.
// The try-lock's own take never waits; when it fails, the try-lock is refused.
#pragma once

#include <zrq_shared_memory_interface.h>

#include <cstdint>
#include <ostream>

namespace zrqsm_test {

struct LockCallOnMissingSet {
  const char* name;
  std::int32_t (*call)(LIB_SHARED_MEM_IFACE_HANDLE*, const char*);
  std::int32_t result;
  const char* line;  // after the log tag, up to the error text
};

inline void PrintTo(const LockCallOnMissingSet& c, std::ostream* os) { *os << c.name; }

inline const LockCallOnMissingSet kLockCallsOnMissingSet[] = {
    {"ReaderLock", zrq_shared_memory_interface_reader_lock, ZRQSM_SEMAPHORE_FAILED,
     "OP P on 0 failed: "},
    {"ReaderUnlock", zrq_shared_memory_interface_reader_unlock, ZRQSM_SEMAPHORE_FAILED,
     "OP P on 2 failed: "},
    {"WriterLock", zrq_shared_memory_interface_writer_lock, ZRQSM_SEMAPHORE_FAILED,
     "OP P on 0 failed: "},
    {"WriterTryLock", zrq_shared_memory_interface_writer_try_lock, ZRQSM_TRY_REFUSED,
     "OP P_TRY failed: "},
    {"WriterUnlock", zrq_shared_memory_interface_writer_unlock, ZRQSM_SEMAPHORE_FAILED,
     "OP P on 2 failed: "},
    {"TimedReaderLock",
     [](LIB_SHARED_MEM_IFACE_HANDLE* h, const char* caller) {
       return zrq_shared_memory_interface_reader_lock_timed(h, caller, 1000);
     },
     ZRQSM_SEMAPHORE_FAILED, "OP P on 0 failed: "},
    {"TimedWriterLock",
     [](LIB_SHARED_MEM_IFACE_HANDLE* h, const char* caller) {
       return zrq_shared_memory_interface_writer_lock_timed(h, caller, 1000);
     },
     ZRQSM_SEMAPHORE_FAILED, "OP P on 0 failed: "},
    {"ReaderTryLock", zrq_shared_memory_interface_reader_try_lock, ZRQSM_SEMAPHORE_FAILED,
     "OP P on 0 failed: "},
    {"ReaderLockThroughSignals",
     [](LIB_SHARED_MEM_IFACE_HANDLE* h, const char* caller) {
       return zrq_shared_memory_interface_reader_lock_through_signals(h, caller, ZRQSM_NO_TIMEOUT);
     },
     ZRQSM_SEMAPHORE_FAILED, "OP P on 0 failed: "},
};

}  // namespace zrqsm_test
