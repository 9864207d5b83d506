// zrqsm_pair_ratio: the uncontended reader and writer pairs through the library against their
// literal floor, without Google Benchmark, so that it also builds for a target without it and
// runs under an emulator (bench/run_arm). Library and floor take turns, repetition by
// repetition, and the median of each is printed with the ratio and the spread.
//
//   zrqsm_pair_ratio [--pairs N] [--repetitions R]      N pairs per repetition, default 20000 and 9
#include "bench_support.hpp"
#include "literal_floor.hpp"
#include "sample_statistics.hpp"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace {

using zrqsm_bench::median;
using zrqsm_bench::now_ns;
using zrqsm_bench::spread;

constexpr const char* kCaller = "zrqsm_pair_ratio";

template <typename Pair>
double ns_per_pair(long pairs, Pair pair) {
  const std::int64_t start = now_ns();
  for (long i = 0; i < pairs; ++i) {
    pair();
  }
  return static_cast<double>(now_ns() - start) / static_cast<double>(pairs);
}

struct Samples {
  std::vector<double> library, floor;
};

void print(const char* name, const Samples& s) {
  const double library = median(s.library);
  const double floor = median(s.floor);
  std::printf("| %s | %.0f | %.0f | %.3f | %.0f %% |\n", name, library, floor, library / floor,
              std::max(spread(s.library), spread(s.floor)) * 100);
}

struct Options {
  int pairs = 20000;  // per repetition
  int repetitions = 9;
};

enum OptionId : int { kPairs = 256, kRepetitions };  // long options only

constexpr std::array<option, 3> kLongOptions = {{
    {"pairs", required_argument, nullptr, kPairs},
    {"repetitions", required_argument, nullptr, kRepetitions},
    {nullptr, 0, nullptr, 0},
}};

bool parse_options(int argc, char** argv, Options& options) {
  for (int id = 0; (id = getopt_long(argc, argv, "", kLongOptions.data(), nullptr)) != -1;) {
    int* count = id == kPairs         ? &options.pairs
                 : id == kRepetitions ? &options.repetitions
                                      : nullptr;
    if (count == nullptr || !zrqsm_bench::parse_count(optarg, *count)) {
      return false;
    }
  }
  return optind == argc;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--pairs N] [--repetitions R]     N, R from 1 to %d\n", argv[0],
                 zrqsm_bench::kMostCount);
    return 2;
  }
  const long pairs = options.pairs;
  const int repetitions = options.repetitions;
  if (!zrqsm_bench::ready_to_measure("zrqsm_pair_ratio")) {
    return 1;
  }
  const zrqsm_bench::Region region;
  const zrqsm_bench::SemaphoreSet set;
  LIB_SHARED_MEM_IFACE_HANDLE* h = region.handle();
  const int s = set.id();
  Samples reader;
  Samples writer;
  for (int r = 0; r < repetitions; ++r) {
    reader.library.push_back(ns_per_pair(pairs, [h] {
      zrq_shared_memory_interface_reader_lock(h, kCaller);
      zrq_shared_memory_interface_reader_unlock(h, kCaller);
    }));
    reader.floor.push_back(ns_per_pair(pairs, [s] { zrqsm_bench::reader_pair_floor_once(s); }));
    writer.library.push_back(ns_per_pair(pairs, [h] {
      zrq_shared_memory_interface_writer_lock(h, kCaller);
      zrq_shared_memory_interface_writer_unlock(h, kCaller);
    }));
    writer.floor.push_back(ns_per_pair(pairs, [s] {
      zrqsm_bench::writer_lock_floor(s);
      zrqsm_bench::writer_unlock_floor(s);
    }));
  }
  std::printf("| operation | library ns | floor ns | library / floor | noise |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  print("reader_pair", reader);
  print("writer_pair", writer);
  return 0;
}
