// What the benchmarks share: the private IPC namespace, a registered region, and the bare
// semaphore calls that the floor measurements issue without the library in between.
#pragma once

#include "ipc_namespace.hpp"

#include <zrq_shared_memory_interface.h>

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstddef>
#include <cstdint>

namespace zrqsm_bench {

inline constexpr std::int32_t kRegion = LIB_SHARED_MEM_IFACE_REGION_1;
inline constexpr std::uint32_t kDataSize = 64;

using zrqsm_test::enter_private_ipc_namespace;

// What every benchmark program checks before it measures: its own IPC namespace, so that it never
// touches the host's regions, and the key file its regions are made from. false after a line
// on stderr that starts with `program`.
bool ready_to_measure(const char* program);

// The library logs to /dev/null, so no registration opens the console.
void ensure_log_stream();

// One registration of kRegion for the life of the object.
class Region {
 public:
  Region();
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  Region(Region&&) = delete;
  Region& operator=(Region&&) = delete;
  [[nodiscard]] LIB_SHARED_MEM_IFACE_HANDLE* handle() const { return handle_; }

 private:
  LIB_SHARED_MEM_IFACE_HANDLE* handle_;
};

// A set of five semaphores at 1, like a region's, removed with the object.
class SemaphoreSet {
 public:
  SemaphoreSet();
  ~SemaphoreSet();
  SemaphoreSet(const SemaphoreSet&) = delete;
  SemaphoreSet& operator=(const SemaphoreSet&) = delete;
  SemaphoreSet(SemaphoreSet&&) = delete;
  SemaphoreSet& operator=(SemaphoreSet&&) = delete;
  [[nodiscard]] int id() const { return id_; }

 private:
  int id_;
};

// The calls exactly as the library makes them: one operation per semop, no undo. Named as the
// library names the steps: a wait is -1 (sleeping while the value is 0), a signal +1.
inline int wait_semaphore(int semId, unsigned short number) {
  sembuf operation{number, -1, 0};
  return semop(semId, &operation, 1);
}
inline int signal_semaphore(int semId, unsigned short number) {
  sembuf operation{number, +1, 0};
  return semop(semId, &operation, 1);
}
inline bool take_without_waiting(int semId, unsigned short number) {
  sembuf operation{number, -1, IPC_NOWAIT};
  return semop(semId, &operation, 1) == 0;
}
inline int value(int semId, unsigned short number) { return semctl(semId, number, GETVAL); }

// Zeroed memory that forked children share with this process; unmapped with the object.
class SharedMemory {
 public:
  explicit SharedMemory(std::size_t bytes);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  SharedMemory(SharedMemory&&) = delete;
  SharedMemory& operator=(SharedMemory&&) = delete;
  [[nodiscard]] void* get() const { return address_; }

 private:
  void* address_;
  std::size_t bytes_;
};

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now_ns();

// A count from the command line: the whole text a decimal number from 1 to kMostCount.
inline constexpr int kMostCount = 1'000'000'000;
bool parse_count(const char* text, int& value);

}  // namespace zrqsm_bench
