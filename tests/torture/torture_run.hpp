// A many-process run on one region: reader and writer processes lock, try-lock and hold at
// random, check at every entry that the lock kept them apart, and report what they did. The
// caller (the zrqsm_torture program or a test) decides only the mix and the length.
#pragma once

#include <zrq_shared_memory_interface.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zrqsm_torture {

struct Options {
  int readers = 8;
  int writers = 3;
  int seconds = 10;
  // A storm of signals (handlers without SA_RESTART) to every locker while it runs.
  bool signals = false;
  // Longest a writer may wait for the lock before it counts as starved. A correctness bound
  // (a starved writer waits for the whole run), far above any healthy wait.
  int writerWaitBoundMs = 2000;
  std::int32_t region = LIB_SHARED_MEM_IFACE_REGION_1;
  // A command (program and arguments) that runs every second locker instead of a fork of this
  // program: another build of it, such as one with the literal lock paths, or one for another
  // ABI under its emulator. Its library must make its key from the same file as this one's.
  std::vector<std::string> peer;
};

// What a peer locker is told on its command line, after the peer command's own words.
struct PeerLocker {
  bool writer = false;
  int index = 0;
  std::int64_t deadlineNs = 0;  // CLOCK_MONOTONIC
  int reportsFd = -1;           // the run's reports, shared with the parent
};

// What the lockers did, summed over all processes.
struct Totals {
  std::uint64_t readerLockCalls = 0;
  std::uint64_t readerLocked = 0;
  std::uint64_t readerInterrupted = 0;  // -4: interrupted at the turnstile
  std::uint64_t readerUnlockCalls = 0;
  std::uint64_t writerLockCalls = 0;
  std::uint64_t writerTryCalls = 0;
  std::uint64_t writerTryTaken = 0;
  std::uint64_t writerTryRefused = 0;
  std::uint64_t writerUnlockCalls = 0;
  std::uint64_t writes = 0;  // times a writer was inside
  std::uint64_t reads = 0;   // times a reader was inside
  std::uint64_t signalsCaught = 0;
  std::uint64_t longestWriterWaitNs = 0;
};

struct Outcome {
  Totals totals;
  std::uint64_t signalsSent = 0;
  std::vector<std::string> failures;  // empty when every check held
  [[nodiscard]] bool ok() const { return failures.empty(); }
};

// Registers the region, runs the lockers in forked processes until the time is up, checks the
// region's final state against what they report, and unregisters. Error lines of the library go
// to the current log stream, or to a copy of stderr when none is set.
Outcome run(const Options& options);

// The body of one peer locker: registers, locks until the deadline, and writes its report where
// the parent reads it. The exit status for the parent.
int run_peer_locker(const Options& options, const PeerLocker& peer);

void print_outcome(const Options& options, const Outcome& outcome, std::FILE* out);

}  // namespace zrqsm_torture
