// The benchmark families of the one benchmark program.
#pragma once

namespace zrqsm_bench {

inline constexpr int kMaxProcesses = 8;

// Lock pairs, try-locks, registration and the trace search in one process; each lock operation
// next to its floor, the bare semaphore calls it is made of.
void register_uncontended_benchmarks();

// Runs of 1, 2, 4 and 8 processes at 50, 90 and 99 % reads, each process taking the lock
// `opsPerProcess` times, for the library, its floor and a process-shared pthread_rwlock_t.
void register_contended_benchmarks(int opsPerProcess);

}  // namespace zrqsm_bench
