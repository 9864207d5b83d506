// zrqsm_watch_latency: how long waiting processes stay stuck behind a writer killed while
// `zrqsm watch` runs, from the kill to the last waiter's lock, and how often an idle watch is
// woken, counted as its threads' context switches.
//
//   zrqsm_watch_latency ZRQSM [--registered N] [--rounds R] [--idle-seconds S]
//     N registered processes (the bench's own, the writer and N - 2 waiting readers), default 64;
//     R rounds, default 20; S seconds idle, default 60.
#include "bench_support.hpp"
#include "sample_statistics.hpp"

#include <getopt.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Sizes wentOn: main refuses a larger --registered, so the highest reader index is 61.
constexpr int kMaxRegistered = 64;

// Placed by main in a shared anonymous mapping made before the forks, so a child's stores reach
// the parent. wentOn[i] holds the monotonic time at which reader i got the lock, comparable
// between processes on one machine; 0 means not yet.
struct Shared {
  std::atomic<std::int64_t> wentOn[kMaxRegistered];
  std::atomic<int> writerInside;
};

// Adds up the processes asleep until a semaphore's value rises. The sum over the set is needed
// because blocked readers sleep at different steps: in the turnstile order of FloorLock, one of 62
// readers waits at SEMA_NO_ACCESSING while it holds SEMA_NO_WAITING, and the other 61 queue there.
int waiting(int semId) {
  int count = 0;
  for (int i = 0; i < LIB_SHARED_MEM_IFACE_SEMA_COUNT; ++i) {
    count += semctl(semId, i, GETNCNT);
  }
  return count;
}

// Returns the watch's pid once its first stderr line has arrived, so no round starts before it has
// announced itself. If execl fails, the child exits, the pipe ends with nothing read, and the
// result is -1.
pid_t start_watch(const char* zrqsm) {
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    freopen("/dev/null", "w", stdout);
    execl(zrqsm, zrqsm, "watch", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end still open, a child that died without printing a line
  // would leave the read below blocked.
  close(fds[1]);
  std::string said;
  char c = 0;
  while (said.find('\n') == std::string::npos && read(fds[0], &c, 1) == 1) {
    said += c;
  }
  close(fds[0]);
  return said.starts_with("zrqsm: watching") ? pid : -1;
}

// Walks the task directory because a status file counts a single thread. The search text matches
// both the voluntary and the nonvoluntary line, so 120 and 3 add 123.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// One round: the kill of a writer that holds the lock, to the last of the readers behind it.
double round_ms(Shared& shared, int registered, int semId) {
  // Cleared before the fork; a 1 left from the previous round would end the wait below before this
  // writer holds the lock.
  shared.writerInside = 0;
  const pid_t writer = fork();
  if (writer == 0) {
    auto* handle = zrq_shared_memory_interface_register(zrqsm_bench::kRegion, 64);
    zrq_shared_memory_interface_writer_lock(handle, "bench-writer");
    shared.writerInside = 1;
    // Holds the lock until SIGKILL, which cannot be caught, so neither unlock nor unregister runs.
    pause();
    _exit(0);
  }
  while (shared.writerInside == 0) {
    std::this_thread::sleep_for(1ms);
  }
  // Less the bench's own registration and the writer's: 64 gives 62 readers, the minimum of 3
  // gives one.
  const int readers = registered - 2;
  std::vector<pid_t> pids;
  for (int i = 0; i < readers; ++i) {
    shared.wentOn[i] = 0;
    const pid_t pid = fork();
    if (pid == 0) {
      auto* handle = zrq_shared_memory_interface_register(zrqsm_bench::kRegion, 64);
      zrq_shared_memory_interface_reader_lock(handle, "bench-reader");
      shared.wentOn[i] = zrqsm_bench::now_ns();
      zrq_shared_memory_interface_reader_unlock(handle, "bench-reader");
      zrq_shared_memory_interface_unregister(handle);
      _exit(0);
    }
    pids.push_back(pid);
  }
  // The kill waits until the readers sleep in the semaphores; one still registering would not be
  // measured as stuck.
  while (waiting(semId) < readers) {
    std::this_thread::sleep_for(1ms);
  }
  // Read before the kill, so delivering the signal counts towards the latency.
  const std::int64_t killed = zrqsm_bench::now_ns();
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  // Starting from the kill time keeps the result from going negative, and a slot still at 0 cannot
  // affect the maximum.
  std::int64_t last = killed;
  for (int i = 0; i < readers; ++i) {
    waitpid(pids[static_cast<std::size_t>(i)], nullptr, 0);
    last = std::max(last, shared.wentOn[i].load());
  }
  return static_cast<double>(last - killed) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int registered = kMaxRegistered;
  int rounds = 20;
  int idleSeconds = 60;
  const option options[] = {{"registered", required_argument, nullptr, 'n'},
                            {"rounds", required_argument, nullptr, 'r'},
                            {"idle-seconds", required_argument, nullptr, 'i'},
                            {nullptr, 0, nullptr, 0}};
  for (int o = 0; (o = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    const int value = std::atoi(optarg);
    (o == 'n' ? registered : o == 'r' ? rounds : idleSeconds) = value;
  }
  // One word must remain, the watch program's path. At least one round guarantees a sample for the
  // median and the maximum.
  if (optind != argc - 1 || registered < 3 || registered > kMaxRegistered || rounds < 1) {
    std::fprintf(stderr,
                 "usage: zrqsm_watch_latency ZRQSM [--registered 3..64] [--rounds R] "
                 "[--idle-seconds S]\n");
    return 2;
  }
  if (!zrqsm_bench::ready_to_measure("zrqsm_watch_latency")) {
    return 1;
  }
  zrqsm_bench::ensure_log_stream();
  // Stays registered across the rounds, so the region and the semId handed to them outlive each
  // round's processes.
  const zrqsm_bench::Region region;
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  const pid_t watch = start_watch(argv[optind]);
  if (shared == MAP_FAILED || watch < 0) {
    std::fprintf(stderr, "zrqsm_watch_latency: the watch did not start\n");
    return 1;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    samples.push_back(round_ms(*shared, registered, region.handle()->semId));
  }
  std::printf(
      "death to the last of %d waiting readers (%d registered), %d rounds: median %.2f ms,"
      " max %.2f ms\n",
      registered - 2, registered, rounds, zrqsm_bench::median(samples),
      *std::max_element(samples.begin(), samples.end()));
  std::fflush(stdout);
  std::this_thread::sleep_for(1s);  // the looks after the last round's unregistrations
  const long before = context_switches(watch);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  std::printf("idle watch over %d s: %ld context switches\n", idleSeconds,
              context_switches(watch) - before);
  kill(watch, SIGTERM);
  waitpid(watch, nullptr, 0);
  return 0;
}
