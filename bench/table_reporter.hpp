// The console report, and at the end a markdown table that sets each library measurement next to
// its floor (and the contended runs next to pthread_rwlock_t). Every figure is the median
// repetition's; the noise column is the wider spread of the two measurements a ratio is made of:
// the interquartile range over the median, so that one repetition hit by a burst of load
// elsewhere on the machine does not make the column meaningless. A ratio closer to 1 than its
// noise says little.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zrqsm_bench {

class TableReporter : public benchmark::ConsoleReporter {
 public:
  // An empty path writes no table.
  explicit TableReporter(std::string tablePath);
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  // Per benchmark name and value ("ns", or a counter's name), one sample per repetition.
  std::map<std::string, std::map<std::string, std::vector<double>>> samples_;
  std::string tablePath_;

  // The repetitions of one value of one benchmark; none if it did not run.
  [[nodiscard]] std::vector<double> samples(const std::string& name,
                                            const std::string& value) const;
  [[nodiscard]] double median(const std::string& name, const std::string& value) const;
  [[nodiscard]] double spread(const std::string& name, const std::string& value) const;
  [[nodiscard]] std::string uncontended_table() const;
  [[nodiscard]] std::string contended_table() const;
};

}  // namespace zrqsm_bench
