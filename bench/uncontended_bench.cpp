// One process, no contention: each lock pair through the library next to the bare semaphore
// calls that the pair is made of (its floor), so their ratio is what the library adds.
#include "bench_support.hpp"
#include "benchmarks.hpp"
#include "literal_floor.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace zrqsm_bench {
namespace {

// Each static function here times one operation: setup runs before the state loop, so only the
// loop body is measured. The pair benchmarks give back in every iteration what they took, because
// the locks are not re-entrant and a second take in the same process would block. Library variants
// work through a handle from a Region, floor variants on the bare ids of a SemaphoreSet.
// register_uncontended_benchmarks() is the way in from outside and hands them all to Google
// Benchmark.
constexpr const char* kCaller = "zrqsm_bench";

void reader_pair_library(benchmark::State& state) {
  const Region region;
  LIB_SHARED_MEM_IFACE_HANDLE* h = region.handle();
  for (auto _ : state) {
    zrq_shared_memory_interface_reader_lock(h, kCaller);
    zrq_shared_memory_interface_reader_unlock(h, kCaller);
  }
}

void reader_pair_floor(benchmark::State& state) {
  const SemaphoreSet set;
  for (auto _ : state) {
    reader_pair_floor_once(set.id());
  }
}

void writer_pair_library(benchmark::State& state) {
  const Region region;
  LIB_SHARED_MEM_IFACE_HANDLE* h = region.handle();
  for (auto _ : state) {
    zrq_shared_memory_interface_writer_lock(h, kCaller);
    zrq_shared_memory_interface_writer_unlock(h, kCaller);
  }
}

void writer_pair_floor(benchmark::State& state) {
  const SemaphoreSet set;
  for (auto _ : state) {
    writer_lock_floor(set.id());
    writer_unlock_floor(set.id());
  }
}

void try_lock_pair_library(benchmark::State& state) {
  const Region region;
  LIB_SHARED_MEM_IFACE_HANDLE* h = region.handle();
  for (auto _ : state) {
    zrq_shared_memory_interface_writer_try_lock(h, kCaller);
    zrq_shared_memory_interface_writer_unlock(h, kCaller);
  }
}

void try_lock_pair_floor(benchmark::State& state) {
  const SemaphoreSet set;
  const int s = set.id();
  for (auto _ : state) {
    // Semaphore steps of a granted try-lock. The counter mutex is taken and given back around
    // nothing, standing for the look at writerActive that it guards. SEMA_TRY_WR_LOCK goes back
    // only once the write lock is held, and before that lock is released.
    take_without_waiting(s, SEMA_TRY_WR_LOCK);
    wait_semaphore(s, SEMA_COUNTER_MUTEX);
    signal_semaphore(s, SEMA_COUNTER_MUTEX);
    writer_lock_floor(s);
    signal_semaphore(s, SEMA_TRY_WR_LOCK);
    writer_unlock_floor(s);
  }
}

// Another try-lock is under way: SEMA_TRY_WR_LOCK is taken, so the take fails with EAGAIN.
void try_lock_refused_library(benchmark::State& state) {
  const Region region;
  LIB_SHARED_MEM_IFACE_HANDLE* h = region.handle();
  // Taken directly on the semaphore, so every call in the loop is refused. A refused call holds
  // nothing, hence no unlock in the loop.
  wait_semaphore(h->semId, SEMA_TRY_WR_LOCK);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zrq_shared_memory_interface_writer_try_lock(h, kCaller));
  }
  // Must run while region is alive, since h belongs to it.
  signal_semaphore(h->semId, SEMA_TRY_WR_LOCK);
}

void try_lock_refused_floor(benchmark::State& state) {
  const SemaphoreSet set;
  wait_semaphore(set.id(), SEMA_TRY_WR_LOCK);
  for (auto _ : state) {
    benchmark::DoNotOptimize(take_without_waiting(set.id(), SEMA_TRY_WR_LOCK));
  }
}

// Another registration keeps the segment and the error log open, as in a running system.
void registration_pair(benchmark::State& state) {
  // Without this peer, each unregister in the loop would be the last one, and the loop would also
  // time removing and recreating the segment.
  const Region peer;
  for (auto _ : state) {
    LIB_SHARED_MEM_IFACE_HANDLE* h = zrq_shared_memory_interface_register(kRegion, kDataSize);
    if (h == nullptr) {
      // SkipWithError does not leave the loop by itself, so the break is needed.
      state.SkipWithError("registration failed");
      break;
    }
    zrq_shared_memory_interface_unregister(h);
  }
}

// Every record of the table is claimed and the caller's is the last: the longest first pass.
void search_full_table_caller_last(benchmark::State& state) {
  constexpr int kRecords = LIB_SHARED_MEM_IFACE_READER_INFOS;
  // A record is keyed by the address of its caller's name, so each name needs its own storage that
  // stays put.
  static char names[kRecords][16];
  // Zeroed because pCallerId 0 marks a record as free.
  LIB_SHARED_MEM_IFACE_DEBUG_INFO table[kRecords] = {};
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(names[i], sizeof names[i], "caller_%02d", i);
    zrq_shared_memory_interface_debug_search_or_create_element(names[i], table, kRecords);
  }
  // With 16 records this is names[15], "caller_15".
  const char* last = names[kRecords - 1];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zrq_shared_memory_interface_debug_search_or_create_element(last, table, kRecords));
  }
}

}  // namespace

// Call this before the benchmarks are run, or they will not be among them.
void register_uncontended_benchmarks() {
  struct Entry {
    const char* name;
    void (*run)(benchmark::State&);
  };
  const Entry entries[] = {
      {"reader_pair/library", reader_pair_library},
      {"reader_pair/floor", reader_pair_floor},
      {"writer_pair/library", writer_pair_library},
      {"writer_pair/floor", writer_pair_floor},
      {"try_lock_pair/library", try_lock_pair_library},
      {"try_lock_pair/floor", try_lock_pair_floor},
      {"try_lock_refused/library", try_lock_refused_library},
      {"try_lock_refused/floor", try_lock_refused_floor},
      {"register_unregister/library", registration_pair},
      {"search_full_table_caller_last/library", search_full_table_caller_last},
  };
  for (const Entry& e : entries) {
    benchmark::RegisterBenchmark(e.name, e.run)->Unit(benchmark::kNanosecond);
  }
}

}  // namespace zrqsm_bench
