// zrqsm: inspects the shared memory regions of zrqsmiface (see `zrqsm --help`).
#include "arguments.hpp"
#include "demo.hpp"
#include "json_report.hpp"
#include "judged_region.hpp"
#include "recover.hpp"
#include "region_reader.hpp"
#include "text_report.hpp"
#include "verdict.hpp"

#include <cstdio>
#include <exception>

namespace zrqsm_tool {
namespace {

// Reports each region asked for, even after one that needs attention; a single such region is
// enough for kExitAttention. JSON is collected and printed once at the end, so an exception on the
// way leaves no half answer on stdout.
int run_status(const Arguments& arguments) {
  bool attention = false;
  Json regions = Json::array();
  for (std::size_t i = 0; i < arguments.regions.size(); ++i) {
    const auto [region, verdict] = judge(arguments.regions[i]);
    attention = attention || needs_attention(verdict.state);
    if (arguments.json) {
      regions.push_back(region_json(region, verdict));
    } else {
      std::printf(i == 0 ? "" : "\n");
      write_text_report(stdout, region, verdict);
    }
  }
  if (arguments.json) {
    print_answer(answer_json(regions));
  }
  return attention ? kExitAttention : kExitFine;
}

int run(const Arguments& arguments) {
  switch (arguments.command) {
    case Command::Help:
      std::fputs(usage_text(), stdout);
      return kExitFine;
    case Command::Version:
      std::printf("zrqsm %s (key path %s)\n", ZRQSM_VERSION, key_path());
      return kExitFine;
    case Command::Status:
      return run_status(arguments);
    case Command::Demo:
      // The demo uses the first region alone, and front() needs the list to hold at least one.
      return run_demo(arguments.regions.front());
    case Command::Recover:
      return run_recover(arguments);
  }
  // Reached only if no case matches. Without a default label, a compiler can warn when a new
  // Command is not handled.
  return kExitUsage;
}

}  // namespace
}  // namespace zrqsm_tool

int main(int argc, char** argv) {
  using namespace zrqsm_tool;
  const ParsedArguments parsed = parse_arguments(argc, argv);
  if (!parsed.arguments) {
    std::fprintf(stderr, "zrqsm: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  // An exception from a command becomes one line on stderr and kExitAttention, so stdout carries
  // only reports.
  try {
    return run(*parsed.arguments);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrqsm: %s\n", e.what());
    return kExitAttention;
  }
}
