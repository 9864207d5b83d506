// The literal lock steps as bare semaphore calls, one call per step: the floor the library's lock
// pairs are measured against.
#pragma once

#include "bench_support.hpp"

namespace zrqsm_bench {

// The first reader in and the last reader out.
inline void reader_pair_floor_once(int s) {
  P(s, SEMA_NO_WAITING);
  P(s, SEMA_COUNTER_MUTEX);
  V(s, SEMA_COUNTER_MUTEX);
  P(s, SEMA_NO_ACCESSING);
  V(s, SEMA_NO_WAITING);

  P(s, SEMA_COUNTER_MUTEX);
  V(s, SEMA_COUNTER_MUTEX);
  if (value(s, SEMA_NO_ACCESSING) == 0) {
    V(s, SEMA_NO_ACCESSING);
  }
}

inline void writer_lock_floor(int s) {
  P(s, SEMA_NO_WAITING);
  P(s, SEMA_NO_ACCESSING);
  P(s, SEMA_COUNTER_MUTEX);
  V(s, SEMA_COUNTER_MUTEX);
  V(s, SEMA_NO_WAITING);
}

inline void writer_unlock_floor(int s) {
  P(s, SEMA_COUNTER_MUTEX);
  V(s, SEMA_COUNTER_MUTEX);
  V(s, SEMA_NO_ACCESSING);
}

}  // namespace zrqsm_bench
