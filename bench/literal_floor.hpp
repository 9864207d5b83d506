// The literal lock steps as bare semaphore calls, one call per step: the floor the library's lock
// pairs are measured against.
#pragma once

#include "bench_support.hpp"

namespace zrqsm_bench {

// The first reader in and the last reader out.
inline void reader_pair_floor_once(int s) {
  wait_semaphore(s, SEMA_NO_WAITING);
  wait_semaphore(s, SEMA_COUNTER_MUTEX);
  signal_semaphore(s, SEMA_COUNTER_MUTEX);
  wait_semaphore(s, SEMA_NO_ACCESSING);
  signal_semaphore(s, SEMA_NO_WAITING);

  wait_semaphore(s, SEMA_COUNTER_MUTEX);
  signal_semaphore(s, SEMA_COUNTER_MUTEX);
  if (value(s, SEMA_NO_ACCESSING) == 0) {
    signal_semaphore(s, SEMA_NO_ACCESSING);
  }
}

inline void writer_lock_floor(int s) {
  wait_semaphore(s, SEMA_NO_WAITING);
  wait_semaphore(s, SEMA_NO_ACCESSING);
  wait_semaphore(s, SEMA_COUNTER_MUTEX);
  signal_semaphore(s, SEMA_COUNTER_MUTEX);
  signal_semaphore(s, SEMA_NO_WAITING);
}

inline void writer_unlock_floor(int s) {
  wait_semaphore(s, SEMA_COUNTER_MUTEX);
  signal_semaphore(s, SEMA_COUNTER_MUTEX);
  signal_semaphore(s, SEMA_NO_ACCESSING);
}

}  // namespace zrqsm_bench
