// zrqsm_torture: readers and writers in many processes on one region, for as long as asked.
// Exit status 0 only when the lock kept them apart, nothing hung, and the region's counters,
// statistics and semaphores end exactly where the lockers' own counts say they must.
#include "test_support.hpp"
#include "torture_run.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

void usage(const char* program) {
  std::fprintf(
      stderr,
      "usage: %s [--readers N] [--writers M] [--seconds S] [--signals] [--wait-bound-ms B]\n"
      "          [--peer COMMAND]\n"
      "  N reader and M writer processes (default 8 and 3) lock one region for S seconds\n"
      "  (default 10); --signals sends a storm of signals to them meanwhile; a writer that\n"
      "  waits longer than B ms (default 2000) for the lock counts as starved. --peer runs\n"
      "  every second locker by COMMAND (words split at blanks), another build of this\n"
      "  program whose library makes its key from the same file.\n",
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

bool parse_number(const char* text, std::int64_t& value) {
  char* end = nullptr;
  const long long parsed = std::strtoll(text, &end, 10);
  value = parsed;
  return end != text && *end == '\0' && parsed >= 0;
}

std::vector<std::string> words_of(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

// The options a run passes on to its peer lockers; set only in a peer.
bool parse_peer_option(const char* arg, const char* value, zrqsm_torture::PeerLocker& p) {
  std::int64_t number = 0;
  if (std::strcmp(arg, "--locker") == 0) {
    p.writer = std::strcmp(value, "writer") == 0;
    return p.writer || std::strcmp(value, "reader") == 0;
  }
  if (!parse_number(value, number)) {
    return false;
  }
  if (std::strcmp(arg, "--index") == 0) {
    p.index = static_cast<int>(number);
  } else if (std::strcmp(arg, "--deadline") == 0) {
    p.deadlineNs = number;
  } else if (std::strcmp(arg, "--report-fd") == 0) {
    p.reportsFd = static_cast<int>(number);
  } else {
    return false;
  }
  return true;
}

bool parse_options(int argc, char** argv, zrqsm_torture::Options& o,
                   zrqsm_torture::PeerLocker& peer) {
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
    } else if (std::strcmp(arg, "--peer") == 0 && hasValue) {
      o.peer = words_of(argv[++i]);
      if (o.peer.empty()) return false;
    } else if (hasValue && parse_peer_option(arg, argv[i + 1], peer)) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zrqsm_torture::Options options;
  zrqsm_torture::PeerLocker peer;
  if (!parse_options(argc, argv, options, peer)) {
    usage(argv[0]);
    return 2;
  }
  // A peer locker runs in the namespace of the run that started it.
  if (peer.reportsFd >= 0) {
    return zrqsm_torture::run_peer_locker(options, peer);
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
