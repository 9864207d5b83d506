// The benchmark program. Like the tests it runs in an IPC namespace of its own, so it neither
// sees nor disturbs a region in use on the machine, and it keys its region from the key file of
// the build it belongs to.
//
// Besides Google Benchmark's flags it takes --zrqsm_table=<file> (write the markdown table
// there) and --zrqsm_ops_per_process=<n> (lock pairs per process in the contended runs).
#include "bench_support.hpp"
#include "benchmarks.hpp"
#include "table_reporter.hpp"

#include <benchmark/benchmark.h>

#include <getopt.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

constexpr int kDefaultOpsPerProcess = 20000;

struct Options {
  std::string tablePath;
  int opsPerProcess = kDefaultOpsPerProcess;
};

enum OptionId : int { kTable = 256, kOpsPerProcess };  // long options only

constexpr std::array<option, 3> kLongOptions = {{
    {"zrqsm_table", required_argument, nullptr, kTable},
    {"zrqsm_ops_per_process", required_argument, nullptr, kOpsPerProcess},
    {nullptr, 0, nullptr, 0},
}};

// This program's own flags, from what Google Benchmark left of the command line; false (with a
// message) at an unknown flag, a bad value or a word that is not a flag.
bool parse_own_flags(int argc, char** argv, Options& options) {
  for (int id = 0; (id = getopt_long(argc, argv, "", kLongOptions.data(), nullptr)) != -1;) {
    if (id == kTable) {
      options.tablePath = optarg;
    } else if (id == kOpsPerProcess) {
      if (!zrqsm_bench::parse_count(optarg, options.opsPerProcess)) {
        std::fprintf(stderr, "%s: --zrqsm_ops_per_process takes a whole number from 1 to %d\n",
                     argv[0], zrqsm_bench::kMostCount);
        return false;
      }
    } else {
      return false;  // getopt_long has named the unknown flag or the missing value
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!zrqsm_bench::ready_to_measure("zrqsm_bench")) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Options options;
  if (!parse_own_flags(argc, argv, options)) {
    return 1;
  }
  zrqsm_bench::register_uncontended_benchmarks();
  zrqsm_bench::register_contended_benchmarks(options.opsPerProcess);
  zrqsm_bench::TableReporter reporter(options.tablePath);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
