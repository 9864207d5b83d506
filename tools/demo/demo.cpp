#include "demo/demo.hpp"

#include "vocabulary/exit_status.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace zrqsm_tool {
namespace {

constexpr int kDemoSeconds = 2;
constexpr int kWords = 16;  // the shared data: every word holds the writer's round number
constexpr const char* kWriterName = "zrqsm-demo-writer";
// The trace tells callers apart by the address of their name, so each reader has its own.
constexpr std::array<const char*, 3> kReaderNames = {"zrqsm-demo-reader-1", "zrqsm-demo-reader-2",
                                                     "zrqsm-demo-reader-3"};

// Exit statuses of the demo's processes.
constexpr int kDone = 0;
constexpr int kLockFailed = 3;
constexpr int kTornRead = 4;

using Handle = LIB_SHARED_MEM_IFACE_HANDLE;

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void pause_ms(long ms) {
  const timespec t{0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

int write_rounds(Handle* handle, double deadline) {
  auto* words = static_cast<std::uint32_t*>(handle->pData);
  for (std::uint32_t round = 1; now_seconds() < deadline; ++round) {
    // Every fourth round tries first, to show the try-lock in the statistics as well.
    const bool tried = round % 4 == 0 &&
                       zrq_shared_memory_interface_writer_try_lock(handle, kWriterName) == ZRQSM_OK;
    if (!tried && zrq_shared_memory_interface_writer_lock(handle, kWriterName) != ZRQSM_OK) {
      return kLockFailed;
    }
    for (int i = 0; i < kWords; ++i) {
      words[i] = round;
    }
    pause_ms(3);
    zrq_shared_memory_interface_writer_unlock(handle, kWriterName);
    pause_ms(5);
  }
  return kDone;
}

// A reader sees all words equal, or a writer got in while it read.
int read_rounds(Handle* handle, const char* name, double deadline) {
  const auto* words = static_cast<const volatile std::uint32_t*>(handle->pData);
  while (now_seconds() < deadline) {
    if (zrq_shared_memory_interface_reader_lock(handle, name) != ZRQSM_OK) {
      return kLockFailed;
    }
    const std::uint32_t first = words[0];
    pause_ms(2);
    bool torn = false;
    for (int i = 1; i < kWords; ++i) {
      torn = torn || words[i] != first;
    }
    zrq_shared_memory_interface_reader_unlock(handle, name);
    if (torn) {
      return kTornRead;
    }
    pause_ms(1);
  }
  return kDone;
}

// Each child registers a handle of its own, as a program would, so that the library's record
// and lock profile account for it, and unregisters it at the end; the parent's handle, which it
// inherits, is not its own and stays the parent's.
template <class Body>
pid_t start(const Region& region, Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    Handle* own = zrq_shared_memory_interface_register(region.id, kWords * sizeof(std::uint32_t));
    if (own == nullptr) {
      _exit(kLockFailed);
    }
    const int result = body(own);
    zrq_shared_memory_interface_unregister(own);
    _exit(result);
  }
  return pid;
}

bool wait_for(pid_t pid, const char* name) {
  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid) {
    std::fprintf(stderr, "zrqsm: %s could not be started or waited for\n", name);
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kDone) {
    return true;
  }
  const char* why = !WIFEXITED(status)                   ? "was killed"
                    : WEXITSTATUS(status) == kTornRead   ? "saw a write in mid-read"
                    : WEXITSTATUS(status) == kLockFailed ? "got an error from a lock call"
                                                         : "failed";
  std::fprintf(stderr, "zrqsm: %s %s\n", name, why);
  return false;
}

}  // namespace

int run_demo(const Region& region) {
  // The library closes its log stream at the last unregistration, so it gets a stream of its own
  // on stderr; otherwise it would open the console.
  const int logFd = dup(STDERR_FILENO);
  g_LIB_SHARED_MEM_IFACE_LoggingFD = logFd == -1 ? nullptr : fdopen(logFd, "w");
  Handle* handle = zrq_shared_memory_interface_register(region.id, kWords * sizeof(std::uint32_t));
  if (handle == nullptr) {
    std::fprintf(stderr, "zrqsm: registering region %d (%d) failed\n", region.number, region.id);
    return kExitAttention;
  }
  std::printf("Region %d (%d) registered (%s); 1 writer and %zu readers share it for %d seconds.\n",
              region.number, region.id, handle->created ? "created" : "it existed",
              kReaderNames.size(), kDemoSeconds);
  const double deadline = now_seconds() + kDemoSeconds;
  const pid_t writer = start(region, [&](Handle* own) { return write_rounds(own, deadline); });
  std::vector<pid_t> readers;
  readers.reserve(kReaderNames.size());
  for (const char* name : kReaderNames) {
    readers.push_back(start(region, [&](Handle* own) { return read_rounds(own, name, deadline); }));
  }
  bool fine = wait_for(writer, kWriterName);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    fine = wait_for(readers[i], kReaderNames[i]) && fine;
  }
  std::printf("\n");
  zrq_shared_memory_interface_write_statistic_and_debuginfos(handle, stdout);
  std::fflush(stdout);
  zrq_shared_memory_interface_unregister(handle);
  return fine ? kExitFine : kExitAttention;
}

}  // namespace zrqsm_tool
