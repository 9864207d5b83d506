// The command line of zrqsm: a command from the table of commands, its options and regions.
#pragma once

#include "vocabulary/exit_status.hpp"
#include "vocabulary/region.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zrqsm_tool {

struct CommandSpec;

struct Arguments {
  // The command to run; with `help` or `version` set, none is run. For help, the command whose
  // own help is asked for, or none for the general usage.
  const CommandSpec* command = nullptr;
  bool help = false;
  bool version = false;
  std::vector<Region> regions;  // status, recover: all three unless named; demo: exactly one
  bool json = false;
  bool dryRun = false;  // recover: print the plan, change nothing
  bool reset = false;   // profile: set the numbers back to 0 once shown
};

struct ParsedArguments {
  std::optional<Arguments> arguments;
  std::string error;  // one line, without the program name, when arguments is empty
};

// Options come before `--`; every word after it is an operand.
ParsedArguments parse_arguments(int argc, const char* const* argv);

}  // namespace zrqsm_tool
