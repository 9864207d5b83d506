// zrqsm_torture: readers and writers in many processes on one region, for as long as asked.
// Exit status 0 only when the lock kept them apart, nothing hung, and the region's counters,
// statistics and semaphores end exactly where the lockers' own counts say they must.
#include "test_support.hpp"
#include "torture_run.hpp"

#include <getopt.h>

#include <array>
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

bool parse_locker(const char* text, bool& writer) {
  writer = std::strcmp(text, "writer") == 0;
  return writer || std::strcmp(text, "reader") == 0;
}

// The long options; --locker, --index, --deadline and --report-fd are what a run tells its peer
// lockers, set only in a peer.
enum OptionId : int {
  kReaders = 256,  // above every character, as there are no short options
  kWriters,
  kSeconds,
  kSignals,
  kWaitBoundMs,
  kPeer,
  kLocker,
  kIndex,
  kDeadline,
  kReportFd,
};

constexpr std::array<option, 11> kLongOptions = {{
    {"readers", required_argument, nullptr, kReaders},
    {"writers", required_argument, nullptr, kWriters},
    {"seconds", required_argument, nullptr, kSeconds},
    {"signals", no_argument, nullptr, kSignals},
    {"wait-bound-ms", required_argument, nullptr, kWaitBoundMs},
    {"peer", required_argument, nullptr, kPeer},
    {"locker", required_argument, nullptr, kLocker},
    {"index", required_argument, nullptr, kIndex},
    {"deadline", required_argument, nullptr, kDeadline},
    {"report-fd", required_argument, nullptr, kReportFd},
    {nullptr, 0, nullptr, 0},
}};

bool parse_option(int id, const char* value, zrqsm_torture::Options& o,
                  zrqsm_torture::PeerLocker& p) {
  switch (id) {
    case kReaders:
      return parse_count(value, 0, o.readers);
    case kWriters:
      return parse_count(value, 1, o.writers);
    case kSeconds:
      return parse_count(value, 1, o.seconds);
    case kSignals:
      o.signals = true;
      return true;
    case kWaitBoundMs:
      return parse_count(value, 1, o.writerWaitBoundMs);
    case kPeer:
      o.peer = words_of(value);
      return !o.peer.empty();
    case kLocker:
      return parse_locker(value, p.writer);
    case kIndex:
      return parse_count(value, 0, p.index);
    case kDeadline:
      return parse_number(value, p.deadlineNs);
    case kReportFd:
      return parse_count(value, 0, p.reportsFd);
    default:
      return false;  // an unknown option or a missing value, which getopt_long reported
  }
}

bool parse_options(int argc, char** argv, zrqsm_torture::Options& o,
                   zrqsm_torture::PeerLocker& peer) {
  for (int id = 0; (id = getopt_long(argc, argv, "", kLongOptions.data(), nullptr)) != -1;) {
    if (!parse_option(id, optarg, o, peer)) {
      return false;
    }
  }
  return optind == argc;  // no words besides the options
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
