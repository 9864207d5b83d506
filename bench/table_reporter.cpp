#include "table_reporter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

#include <unistd.h>

namespace zrqsm_bench {
namespace {

std::string name_of(const benchmark::BenchmarkReporter::Run& run) {
  const benchmark::BenchmarkName& n = run.run_name;
  return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
}

std::string format(const char* pattern, double value) {
  if (std::isnan(value)) {
    return "-";
  }
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

TableReporter::TableReporter(std::string tablePath)
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
      tablePath_(std::move(tablePath)) {}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration || run.error_occurred) {
      continue;
    }
    auto& values = samples_[name_of(run)];
    values["ns"].push_back(run.GetAdjustedRealTime() /
                           benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
    for (const auto& [counter, value] : run.counters) {
      values[counter].push_back(value.value);
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

std::vector<double> TableReporter::sorted(const std::string& name, const std::string& value) const {
  const auto byName = samples_.find(name);
  if (byName == samples_.end()) {
    return {};
  }
  const auto byValue = byName->second.find(value);
  if (byValue == byName->second.end()) {
    return {};
  }
  std::vector<double> v = byValue->second;
  std::sort(v.begin(), v.end());
  return v;
}

double TableReporter::median(const std::string& name, const std::string& value) const {
  const std::vector<double> v = sorted(name, value);
  const std::size_t n = v.size();
  if (n == 0) {
    return NAN;
  }
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double TableReporter::lowest(const std::string& name, const std::string& value) const {
  const std::vector<double> v = sorted(name, value);
  return v.empty() ? NAN : v.front();
}

double TableReporter::highest(const std::string& name, const std::string& value) const {
  const std::vector<double> v = sorted(name, value);
  return v.empty() ? NAN : v.back();
}

std::string TableReporter::uncontended_table() const {
  static const char* const kOperations[] = {"reader_pair",         "writer_pair",
                                            "try_lock_pair",       "try_lock_refused",
                                            "register_unregister", "search_full_table_caller_last"};
  std::string table =
      "| operation | library ns | floor ns | library / floor |\n"
      "|---|---:|---:|---:|\n";
  for (const char* op : kOperations) {
    const std::string base(op);
    const double library = lowest(base + "/library", "ns");
    const double floor = lowest(base + "/floor", "ns");
    table += "| " + base + " | " + format("%.0f", library) + " | " + format("%.0f", floor) + " | " +
             format("%.3f", library / floor) + " |\n";
  }
  return table;
}

std::string TableReporter::contended_table() const {
  static const int kProcesses[] = {1, 2, 4, 8};
  static const int kReads[] = {50, 90, 99};
  std::string table =
      "| procs | reads | library ops/s | floor ops/s | floor / library | pthread_rwlock ops/s | "
      "writer wait p50 / p99 µs: library | floor | pthread_rwlock |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const int procs : kProcesses) {
    for (const int reads : kReads) {
      const std::string args =
          "/procs:" + std::to_string(procs) + "/reads:" + std::to_string(reads);
      const auto ops = [&](const char* lock) {
        return highest(std::string("contended/") + lock + args, "ops_per_s");
      };
      const auto waits = [&](const char* lock) {
        const std::string name = std::string("contended/") + lock + args;
        return format("%.1f", median(name, "writer_wait_p50_us")) + " / " +
               format("%.1f", median(name, "writer_wait_p99_us"));
      };
      table += "| " + std::to_string(procs) + " | " + std::to_string(reads) + " % | " +
               format("%.0f", ops("library")) + " | " + format("%.0f", ops("floor")) + " | " +
               format("%.3f", ops("floor") / ops("library")) + " | " +
               format("%.0f", ops("pthread_rwlock")) + " | " + waits("library") + " | " +
               waits("floor") + " | " + waits("pthread_rwlock") + " |\n";
    }
  }
  return table;
}

void TableReporter::Finalize() {
  ConsoleReporter::Finalize();
  if (tablePath_.empty()) {
    return;
  }
  std::ofstream out(tablePath_);
  out << uncontended_table() << "\n" << contended_table();
}

}  // namespace zrqsm_bench
