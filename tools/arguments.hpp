// The command line of zrqsm.
#pragma once

#include "region_reader.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zrqsm_tool {

enum class Command { Help, Version, Status, Demo, Recover };

struct Arguments {
  Command command = Command::Help;
  std::vector<Region> regions;  // status, recover: all three unless named; demo: exactly one
  bool json = false;
  bool dryRun = false;  // recover: print the plan, change nothing
};

struct ParsedArguments {
  std::optional<Arguments> arguments;
  std::string error;  // one line, without the program name, when arguments is empty
};

ParsedArguments parse_arguments(int argc, const char* const* argv);

// The --help text.
const char* usage_text();

inline constexpr int kExitFine = 0;
inline constexpr int kExitAttention = 1;
inline constexpr int kExitUsage = 2;

}  // namespace zrqsm_tool
