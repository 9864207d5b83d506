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

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kDefaultOpsPerProcess = 20000;

struct Options {
  std::string tablePath;
  int opsPerProcess = kDefaultOpsPerProcess;
};

// Takes this program's own flags out of argv, leaving whatever it does not know.
Options take_own_flags(int& argc, char** argv) {
  Options options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--zrqsm_table=", 0) == 0) {
      options.tablePath = arg.substr(std::strlen("--zrqsm_table="));
    } else if (arg.rfind("--zrqsm_ops_per_process=", 0) == 0) {
      options.opsPerProcess = std::atoi(arg.c_str() + std::strlen("--zrqsm_ops_per_process="));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (!zrqsm_bench::enter_private_ipc_namespace()) {
    std::fprintf(stderr,
                 "FATAL: no private IPC namespace; the benchmarks will not run in the "
                 "host's.\n");
    return 1;
  }
  if (access(ZRQSM_KEY_PATH, F_OK) != 0) {
    std::fprintf(stderr, "FATAL: key file %s is missing; build the library first.\n",
                 ZRQSM_KEY_PATH);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  const Options options = take_own_flags(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  if (options.opsPerProcess <= 0) {
    std::fprintf(stderr, "--zrqsm_ops_per_process must be at least 1\n");
    return 1;
  }
  zrqsm_bench::register_uncontended_benchmarks();
  zrqsm_bench::register_contended_benchmarks(options.opsPerProcess);
  zrqsm_bench::TableReporter reporter(options.tablePath);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
