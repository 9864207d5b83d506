#include "bench_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace zrqsm_bench {
namespace {

// _Exit: also right in a forked process, which must not run the parent's exit handlers.
[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

union SemctlArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

}  // namespace

void ensure_log_stream() {
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD == nullptr) {
    g_LIB_SHARED_MEM_IFACE_LoggingFD = std::fopen("/dev/null", "w");
  }
}

Region::Region() {
  ensure_log_stream();
  handle_ = zrq_shared_memory_interface_register(kRegion, kDataSize);
  if (handle_ == nullptr) {
    fail("registration of the benchmark region failed");
  }
}

Region::~Region() { zrq_shared_memory_interface_unregister(handle_); }

SemaphoreSet::SemaphoreSet() : id_(semget(IPC_PRIVATE, 5, IPC_CREAT | 0600)) {
  unsigned short ones[5] = {1, 1, 1, 1, 1};
  SemctlArgument argument{};
  argument.array = ones;
  if (id_ == -1 || semctl(id_, 0, SETALL, argument) != 0) {
    fail("semaphore set for the floor");
  }
}

SemaphoreSet::~SemaphoreSet() { semctl(id_, 0, IPC_RMID); }

SharedMemory::SharedMemory(std::size_t bytes)
    : address_(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)),
      bytes_(bytes) {
  if (address_ == MAP_FAILED) {
    fail("shared mapping");
  }
}

SharedMemory::~SharedMemory() { munmap(address_, bytes_); }

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace zrqsm_bench
