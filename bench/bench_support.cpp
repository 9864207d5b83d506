/*
 * Gives the benchmark programs their setup and their primitives: the checks before measuring, a
 * registered region, a bare semaphore set, shared memory, a clock and a count parser.
 * ready_to_measure has to succeed before a Region or SemaphoreSet is made, so that both land in
 * the private IPC namespace. The constructors end the process on failure, so an object that exists
 * holds its resource.
 */
#include "bench_support.hpp"

#include "ipc/semctl_argument.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

bool ready_to_measure(const char* program) {
  if (!enter_private_ipc_namespace()) {
    std::fprintf(stderr,
                 "%s: no private IPC namespace; the benchmarks will not run in the host's\n",
                 program);
    return false;
  }
  if (access(ZRQSM_KEY_PATH, F_OK) != 0) {
    std::fprintf(stderr, "%s: key file %s is missing; build the library first\n", program,
                 ZRQSM_KEY_PATH);
    return false;
  }
  return true;
}

void ensure_log_stream() {
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD == nullptr) {
    g_LIB_SHARED_MEM_IFACE_LoggingFD = std::fopen("/dev/null", "w");
  }
}

namespace {

LIB_SHARED_MEM_IFACE_HANDLE* register_quietly() {
  // Has to come before the registration, which may already log.
  ensure_log_stream();
  return zrq_shared_memory_interface_register(kRegion, kDataSize);
}

}  // namespace

Region::Region() : handle_(register_quietly()) {
  if (handle_ == nullptr) {
    fail("registration of the benchmark region failed");
  }
}

Region::~Region() { zrq_shared_memory_interface_unregister(handle_); }

SemaphoreSet::SemaphoreSet() : id_(semget(IPC_PRIVATE, 5, IPC_CREAT | 0600)) {
  unsigned short ones[5] = {1, 1, 1, 1, 1};
  zrqsm::SemctlArgument argument{};
  argument.array = ones;
  if (id_ == -1 || semctl(id_, 0, SETALL, argument) != 0) {
    fail("semaphore set for the floor");
  }
}

SemaphoreSet::~SemaphoreSet() { semctl(id_, 0, IPC_RMID); }

// Forked children share these pages only if the mapping is made before the fork.
SharedMemory::SharedMemory(std::size_t bytes)
    : address_(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)),
      bytes_(bytes) {
  if (address_ == MAP_FAILED) {
    fail("shared mapping");
  }
}

SharedMemory::~SharedMemory() { munmap(address_, bytes_); }

bool parse_count(const char* text, int& value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  // "12x" stops at the x and "" converts nothing, so both are refused; errno catches a number too
  // big for long. On false, value keeps the caller's default.
  if (end == text || *end != '\0' || errno != 0 || parsed < 1 || parsed > kMostCount) {
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Widened before multiplying, so a 32-bit tv_sec cannot overflow: 2 s and 5 ns give 2000000005.
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace zrqsm_bench
