// zrqsm: inspects the shared memory regions of zrqsmiface (see `zrqsm --help`).
#include "cli/commands.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  using namespace zrqsm_tool;
  // An empty parsed.arguments means the command line was not understood; parsed.error then says
  // why.
  const ParsedArguments parsed = parse_arguments(argc, argv);
  if (!parsed.arguments) {
    std::fprintf(stderr, "zrqsm: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  const Arguments& arguments = *parsed.arguments;
  try {
    if (arguments.version) {
      std::printf("zrqsm %s (key path %s)\n", ZRQSM_VERSION, key_path());
      return kExitFine;
    }
    if (arguments.help) {
      return print_help(arguments);
    }
    // Version and help return before this, so the command pointer is followed only when neither
    // was asked for; version wins when both were.
    return arguments.command->run(arguments);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrqsm: %s\n", e.what());
    return kExitAttention;
  }
}
