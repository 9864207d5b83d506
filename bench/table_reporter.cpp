/*
 * Collects the samples of every successful repetition while the benchmarks run and turns them into
 * two markdown tables at the end. ReportRuns files each sample under benchmark name and value
 * name, then passes the runs on to the console. Finalize builds the tables by looking up the same
 * names, so a name spelled differently here and at registration shows as "-". A missing
 * measurement travels as an empty vector, becomes NAN in the statistics and ends as that dash.
 */
#include "table_reporter.hpp"

#include "sample_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

#include <unistd.h>

namespace zrqsm_bench {
namespace {

std::string name_of(const benchmark::BenchmarkReporter::Run& run) {
  // Built from function name and arguments alone, such as contended/floor/procs:4/reads:90,
  // because the full run name can also carry suffixes for iterations or manual time, which the
  // table lookups do not spell out.
  const benchmark::BenchmarkName& n = run.run_name;
  return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
}

// `value` with `decimals` digits after the point; "-" when there is none.
std::string format(int decimals, double value) {
  if (std::isnan(value)) {
    return "-";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A spread in per cent, or "-".
std::string percent(double value) { return std::isnan(value) ? "-" : format(0, value) + " %"; }

}  // namespace

// Colour only on a terminal, so output sent to a file or pipe has no escape codes.
TableReporter::TableReporter(std::string tablePath)
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
      tablePath_(std::move(tablePath)) {}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // Aggregates such as a mean would count as extra repetitions, and a failed run has no valid
    // time. Both still reach the console below.
    if (run.run_type != Run::RT_Iteration || run.error_occurred) {
      continue;
    }
    auto& values = samples_[name_of(run)];
    // The multiplier is units per second, so dividing gives seconds: 2.5 ms / 1000 * 1e9 is
    // 2500000 ns.
    values["ns"].push_back(run.GetAdjustedRealTime() /
                           benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
    for (const auto& [counter, value] : run.counters) {
      values[counter].push_back(value.value);
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

std::vector<double> TableReporter::samples(const std::string& name,
                                           const std::string& value) const {
  // find instead of operator[], which would insert the missing name and cannot be used in a const
  // method.
  const auto byName = samples_.find(name);
  if (byName == samples_.end()) {
    return {};
  }
  const auto byValue = byName->second.find(value);
  return byValue == byName->second.end() ? std::vector<double>{} : byValue->second;
}

double TableReporter::median(const std::string& name, const std::string& value) const {
  // Qualified because the member of the same name hides the free function.
  return zrqsm_bench::median(samples(name, value));
}

double TableReporter::spread(const std::string& name, const std::string& value) const {
  return zrqsm_bench::spread(samples(name, value));
}

std::string TableReporter::uncontended_table() const {
  static const char* const kOperations[] = {"reader_pair",         "writer_pair",
                                            "try_lock_pair",       "try_lock_refused",
                                            "register_unregister", "search_full_table_caller_last"};
  std::string table =
      "| operation | library ns | floor ns | library / floor | noise |\n"
      "|---|---:|---:|---:|---:|\n";
  for (const char* op : kOperations) {
    const std::string base(op);
    const double library = median(base + "/library", "ns");
    const double floor = median(base + "/floor", "ns");
    // std::max returns its first argument when a comparison with NAN is false, so an operation
    // without floor samples shows the library's spread alone. Spreads of 0.04 and 0.07 give 7 %.
    const double noise =
        std::max(spread(base + "/library", "ns"), spread(base + "/floor", "ns")) * 100;
    table += "| " + base + " | " + format(0, library) + " | " + format(0, floor) + " | " +
             format(3, library / floor) + " | " + percent(noise) + " |\n";
  }
  return table;
}

std::string TableReporter::contended_table() const {
  // These lists have to match the arguments the contended benchmarks are registered with.
  static const int kProcesses[] = {1, 2, 4, 8};
  static const int kReads[] = {50, 90, 99};
  std::string table =
      "| procs | reads | library ops/s | floor ops/s | library / floor | noise | "
      "pthread_rwlock ops/s | writer wait p99 µs: library | floor | library / floor | noise |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const int procs : kProcesses) {
    for (const int reads : kReads) {
      const std::string args =
          "/procs:" + std::to_string(procs) + "/reads:" + std::to_string(reads);
      const auto name = [&](const char* lock) { return std::string("contended/") + lock + args; };
      const auto ops = [&](const char* lock) { return median(name(lock), "ops_per_s"); };
      const auto p99 = [&](const char* lock) { return median(name(lock), "writer_wait_p99_us"); };
      const auto noise = [&](const char* value) {
        // Only library and floor count, as the ratio beside the noise is made of these two.
        return std::max(spread(name("library"), value), spread(name("floor"), value)) * 100;
      };
      // The two ratios read in opposite directions: above 1 the library is faster in ops/s, but
      // its writers wait longer in p99.
      table += "| " + std::to_string(procs) + " | " + std::to_string(reads) + " % | " +
               format(0, ops("library")) + " | " + format(0, ops("floor")) + " | " +
               format(3, ops("library") / ops("floor")) + " | " + percent(noise("ops_per_s")) +
               " | " + format(0, ops("pthread_rwlock")) + " | " + format(1, p99("library")) +
               " | " + format(1, p99("floor")) + " | " + format(3, p99("library") / p99("floor")) +
               " | " + percent(noise("writer_wait_p99_us")) + " |\n";
    }
  }
  return table;
}

void TableReporter::Finalize() {
  ConsoleReporter::Finalize();
  if (tablePath_.empty()) {
    return;
  }
  // Opening the file replaces an earlier table. The blank line written between the two keeps
  // markdown from joining them into one.
  std::ofstream out(tablePath_);
  out << uncontended_table() << "\n" << contended_table();
}

}  // namespace zrqsm_bench
