// The table of zrqsm's commands: each row names a command, says how it is called and what it
// does and means by its exit statuses, and runs it. The usage text, `zrqsm help`, `zrqsm help
// COMMAND` and `COMMAND --help` are all printed from it.
#pragma once

#include "cli/arguments.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace zrqsm_tool {

// What an exit status of a command means.
struct ExitMeaning {
  int status;
  const char* meaning;
};

// How a command reads the words after its name.
enum class Operands {
  regions,     // options, then any of the regions (all three if none is named)
  one_region,  // no option, at most one region (region 1 if none is named)
  one_command  // at most one command name
};

struct CommandSpec {
  const char* name;
  const char* synopsis;  // what follows the name on the usage line
  const char* summary;   // one line
  // Its block in the usage text: the command, then its options, each with its description in
  // the column after the name.
  const char* description;
  Operands operands;
  std::array<ExitMeaning, 3> exits;
  int (*run)(const Arguments& arguments);
};

std::span<const CommandSpec> commands();
const CommandSpec* command_named(std::string_view name);

// The general usage (`zrqsm --help`), or one command's own help with its exit statuses.
std::string usage_text();
std::string help_text(const CommandSpec& command);

// Prints the help `arguments` ask for: that of their command, or the general usage.
int print_help(const Arguments& arguments);

}  // namespace zrqsm_tool
