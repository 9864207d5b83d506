// zrqsm: inspects the shared memory regions of zrqsmiface (see `zrqsm --help`).
#include "cli/commands.hpp"

#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>

int main(int argc, char** argv) {
  using namespace zrqsm_tool;
  const ParsedArguments parsed = parse_arguments(argc, argv);
  if (!parsed.arguments) {
    std::fprintf(stderr, "zrqsm: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  const Arguments& arguments = *parsed.arguments;
  try {
    if (arguments.version) {
      // The tool is built with the library, so its key path and time_t are the library's: the
      // two facts that decide whether another build's programs meet this one's on a region.
      std::printf("zrqsm %s (key path %s, %zu-bit time_t)\n", ZRQSM_VERSION, key_path(),
                  sizeof(std::time_t) * CHAR_BIT);
      return kExitFine;
    }
    if (arguments.help) {
      return print_help(arguments);
    }
    return arguments.command->run(arguments);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrqsm: %s\n", e.what());
    return kExitAttention;
  }
}
