// zrqsm_torture: readers and writers in many processes on one region, for as long as asked.
// Exit status 0 only when the lock kept them apart, nothing hung, and the region's counters,
// statistics and semaphores end exactly where the lockers' own counts say they must.
#include "test_support.hpp"
#include "torture_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void usage(const char* program) {
  std::fprintf(
      stderr,
      "usage: %s [--readers N] [--writers M] [--seconds S] [--signals] [--wait-bound-ms B]\n"
      "  N reader and M writer processes (default 8 and 3) lock one region for S seconds\n"
      "  (default 10); --signals sends a storm of signals to them meanwhile; a writer that\n"
      "  waits longer than B ms (default 2000) for the lock counts as starved.\n",
      program);
}

bool parse_count(const char* text, int low, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > 1000000) {
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}

bool parse_options(int argc, char** argv, zrqsm_torture::Options& o) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(arg, "--signals") == 0) {
      o.signals = true;
    } else if (std::strcmp(arg, "--readers") == 0 && hasValue) {
      if (!parse_count(argv[++i], 0, o.readers)) return false;
    } else if (std::strcmp(arg, "--writers") == 0 && hasValue) {
      if (!parse_count(argv[++i], 1, o.writers)) return false;
    } else if (std::strcmp(arg, "--seconds") == 0 && hasValue) {
      if (!parse_count(argv[++i], 1, o.seconds)) return false;
    } else if (std::strcmp(arg, "--wait-bound-ms") == 0 && hasValue) {
      if (!parse_count(argv[++i], 1, o.writerWaitBoundMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zrqsm_torture::Options options;
  if (!parse_options(argc, argv, options)) {
    usage(argv[0]);
    return 2;
  }
  // The run creates and locks a region of its own, never one in use on the machine.
  if (!zrqsm_test::enter_private_ipc_namespace()) {
    std::fprintf(stderr,
                 "zrqsm_torture: no private IPC namespace (unshare CLONE_NEWIPC refused)\n");
    return 2;
  }
  const zrqsm_torture::Outcome outcome = zrqsm_torture::run(options);
  zrqsm_torture::print_outcome(options, outcome, stdout);
  return outcome.ok() ? 0 : 1;
}
