// Several processes share one lock and take it as fast as they can, each a fixed number of times
// in a fixed mix of reads and writes, each on a CPU of its own as far as the allowed ones go:
// through the library, through the floor (the same turnstile lock as bare semaphore calls), and
// through a process-shared pthread_rwlock_t. Reported are the operations per second of all
// processes together and how long writers waited for the lock.
#include "benchmarks.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace zrqsm_bench {
namespace {

int g_opsPerProcess = 20000;

// Two words a writer changes together: a reader that sees them differ got in beside a writer.
struct Guarded {
  volatile std::uint64_t a;
  volatile std::uint64_t b;
};

// The library's lock on the region, registered by each process for itself.
class LibraryLock {
 public:
  struct Shared {};
  explicit LibraryLock(Shared&) {}
  Guarded& data() { return *static_cast<Guarded*>(region_.handle()->pData); }
  void read_lock() { zrq_shared_memory_interface_reader_lock(region_.handle(), kReader); }
  void read_unlock() { zrq_shared_memory_interface_reader_unlock(region_.handle(), kReader); }
  void write_lock() { zrq_shared_memory_interface_writer_lock(region_.handle(), kWriter); }
  void write_unlock() { zrq_shared_memory_interface_writer_unlock(region_.handle(), kWriter); }

 private:
  static constexpr const char* kReader = "zrqsm_bench_reader";
  static constexpr const char* kWriter = "zrqsm_bench_writer";
  Region region_;
};

// The turnstile lock with nothing but its semaphore calls and shared counts.
class FloorLock {
 public:
  struct Counts {
    std::uint32_t readerCount;
    std::uint32_t writerActive;
    Guarded data;
  };
  struct Shared {
    SemaphoreSet set;
    SharedMemory memory{sizeof(Counts)};
  };
  explicit FloorLock(Shared& shared)
      : s_(shared.set.id()), counts_(*static_cast<Counts*>(shared.memory.get())) {}
  Guarded& data() { return counts_.data; }

  void read_lock() {
    wait_semaphore(s_, SEMA_NO_WAITING);
    wait_semaphore(s_, SEMA_COUNTER_MUTEX);
    const std::uint32_t before = counts_.readerCount++;
    signal_semaphore(s_, SEMA_COUNTER_MUTEX);
    if (before == 0) {
      wait_semaphore(s_, SEMA_NO_ACCESSING);
    }
    signal_semaphore(s_, SEMA_NO_WAITING);
  }
  void read_unlock() {
    wait_semaphore(s_, SEMA_COUNTER_MUTEX);
    const std::uint32_t left = --counts_.readerCount;
    signal_semaphore(s_, SEMA_COUNTER_MUTEX);
    if (left == 0 && value(s_, SEMA_NO_ACCESSING) == 0) {
      signal_semaphore(s_, SEMA_NO_ACCESSING);
    }
  }
  void write_lock() {
    wait_semaphore(s_, SEMA_NO_WAITING);
    wait_semaphore(s_, SEMA_NO_ACCESSING);
    wait_semaphore(s_, SEMA_COUNTER_MUTEX);
    counts_.writerActive = 1;
    signal_semaphore(s_, SEMA_COUNTER_MUTEX);
    signal_semaphore(s_, SEMA_NO_WAITING);
  }
  void write_unlock() {
    wait_semaphore(s_, SEMA_COUNTER_MUTEX);
    counts_.writerActive = 0;
    signal_semaphore(s_, SEMA_COUNTER_MUTEX);
    signal_semaphore(s_, SEMA_NO_ACCESSING);
  }

 private:
  int s_;
  Counts& counts_;
};

// glibc's default rwlock (readers preferred), process-shared, in memory all processes map.
class RwLock {
 public:
  struct Block {
    pthread_rwlock_t lock;
    Guarded data;
  };
  struct Shared {
    SharedMemory memory{sizeof(Block)};
    Shared() {
      pthread_rwlockattr_t attributes;
      pthread_rwlockattr_init(&attributes);
      pthread_rwlockattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
      pthread_rwlock_init(&static_cast<Block*>(memory.get())->lock, &attributes);
      pthread_rwlockattr_destroy(&attributes);
    }
  };
  explicit RwLock(Shared& shared) : block_(*static_cast<Block*>(shared.memory.get())) {}
  Guarded& data() { return block_.data; }
  void read_lock() { pthread_rwlock_rdlock(&block_.lock); }
  void read_unlock() { pthread_rwlock_unlock(&block_.lock); }
  void write_lock() { pthread_rwlock_wrlock(&block_.lock); }
  void write_unlock() { pthread_rwlock_unlock(&block_.lock); }

 private:
  Block& block_;
};

// What the processes of one run report, in memory they share with the parent: a header, and a
// row of writer waits per process.
struct Board {
  std::atomic<std::uint32_t> overlaps;
  std::int64_t endNs[kMaxProcesses];
  std::int32_t writes[kMaxProcesses];
};

class Report {
 public:
  Report()
      : header_(sizeof(Board)),
        waits_(sizeof(std::uint32_t) * kMaxProcesses * static_cast<std::size_t>(g_opsPerProcess)),
        board_(*new (header_.get()) Board{}) {}
  Board& board() { return board_; }
  std::uint32_t* waits_of(int process) {
    return static_cast<std::uint32_t*>(waits_.get()) +
           static_cast<std::size_t>(process) * static_cast<std::size_t>(g_opsPerProcess);
  }

 private:
  SharedMemory header_;
  SharedMemory waits_;
  Board& board_;
};

template <class Lock>
void work(Lock& lock, Report& report, int process, int readPercent) {
  Guarded& data = lock.data();
  Board& board = report.board();
  std::uint32_t* waits = report.waits_of(process);
  std::uint32_t x = 2463534242u + 7919u * static_cast<std::uint32_t>(process);
  int writes = 0;
  for (int i = 0; i < g_opsPerProcess; ++i) {
    x ^= x << 13;  // xorshift32: the same mix in every run of every lock
    x ^= x >> 17;
    x ^= x << 5;
    if (static_cast<int>(x % 100) < readPercent) {
      lock.read_lock();
      if (data.a != data.b) {
        board.overlaps.fetch_add(1, std::memory_order_relaxed);
      }
      lock.read_unlock();
    } else {
      const std::int64_t asked = now_ns();
      lock.write_lock();
      waits[writes++] = static_cast<std::uint32_t>(std::min<std::int64_t>(now_ns() - asked, ~0u));
      data.a = data.a + 1;
      data.b = data.a;
      lock.write_unlock();
    }
  }
  board.writes[process] = writes;
  board.endNs[process] = now_ns();
}

void write_bytes(int fd, int count) {
  const std::string bytes(static_cast<std::size_t>(count), 'x');
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
}

bool read_bytes(int fd, int count) {
  char byte = 0;
  for (int i = 0; i < count; ++i) {
    if (read(fd, &byte, 1) != 1) {
      return false;
    }
  }
  return true;
}

// The CPUs this program may run on (as taskset left them), in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(cpu);
      }
    }
  }
  return cpus;
}

// Each process of a run on a CPU of its own, round the allowed ones: left to the scheduler, two
// processes sometimes share a CPU and take turns by time slice instead of contending, and a run
// measures one of two very different things.
void pin_process(const std::vector<int>& cpus, int process) {
  if (cpus.empty()) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<std::size_t>(process) % cpus.size()], &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Starts every process, lets them go at once, and returns the seconds from the start until the
// last one finished; negative if a process failed.
template <class Lock>
double run_once(typename Lock::Shared& shared, Report& report, int processes, int readPercent) {
  int ready[2];
  int go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) {
    return -1;
  }
  std::vector<pid_t> children;
  const std::vector<int> cpus = allowed_cpus();
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      pin_process(cpus, p);
      {
        Lock lock(shared);
        write_bytes(ready[1], 1);
        close(ready[1]);
        if (read_bytes(go[0], 1)) {
          work(lock, report, p, readPercent);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // With every other write end closed, a process that dies before it is ready ends this read
  // instead of blocking it; the others are let go all the same, and the run counts as failed.
  close(ready[1]);
  const bool allReady = read_bytes(ready[0], processes);
  const std::int64_t start = now_ns();
  write_bytes(go[1], processes);
  bool allDone = allReady;
  for (const pid_t pid : children) {
    int status = 0;
    allDone =
        waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && allDone;
  }
  for (const int fd : {ready[0], go[0], go[1]}) {
    close(fd);
  }
  if (!allDone) {
    return -1;
  }
  const Board& board = report.board();
  const std::int64_t end = *std::max_element(board.endNs, board.endNs + processes);
  return static_cast<double>(end - start) * 1e-9;
}

double percentile_us(std::vector<std::uint32_t>& samples, double fraction) {
  if (samples.empty()) {
    return 0;
  }
  const auto last = static_cast<double>(samples.size() - 1);
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(fraction * last);
  std::nth_element(samples.begin(), at, samples.end());
  return *at * 1e-3;
}

template <class Lock>
void contended(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const int readPercent = static_cast<int>(state.range(1));
  double seconds = 0;
  std::int64_t operations = 0;
  std::uint32_t overlaps = 0;
  std::vector<std::uint32_t> waits;
  for (auto _ : state) {
    typename Lock::Shared shared;
    Report report;
    const double elapsed = run_once<Lock>(shared, report, processes, readPercent);
    if (elapsed < 0) {
      state.SkipWithError("a process of the run failed");
      return;
    }
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    operations += std::int64_t{processes} * g_opsPerProcess;
    overlaps += report.board().overlaps.load();
    for (int p = 0; p < processes; ++p) {
      const std::uint32_t* row = report.waits_of(p);
      waits.insert(waits.end(), row, row + report.board().writes[p]);
    }
  }
  if (overlaps != 0) {
    state.SkipWithError("a reader was inside together with a writer");
    return;
  }
  state.counters["ops_per_s"] = static_cast<double>(operations) / seconds;
  state.counters["writer_wait_p50_us"] = percentile_us(waits, 0.50);
  state.counters["writer_wait_p99_us"] = percentile_us(waits, 0.99);
}

}  // namespace

void register_contended_benchmarks(int opsPerProcess) {
  g_opsPerProcess = opsPerProcess;
  struct Entry {
    const char* name;
    void (*run)(benchmark::State&);
  };
  const Entry entries[] = {
      {"contended/library", contended<LibraryLock>},
      {"contended/floor", contended<FloorLock>},
      {"contended/pthread_rwlock", contended<RwLock>},
  };
  for (const Entry& e : entries) {
    benchmark::RegisterBenchmark(e.name, e.run)
        ->ArgNames({"procs", "reads"})
        ->ArgsProduct({{1, 2, 4, 8}, {50, 90, 99}})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace zrqsm_bench
