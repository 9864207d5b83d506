/*
 * Forks reader and writer processes that lock one shared region until a common deadline, then
 * checks that the lock kept them apart and that the library counted what they did. Lockers mark
 * their presence and write a sequence in the data area, so an overlap shows as a wrong counter or
 * a torn read, and keep their own counts in a memory file shared with the parent. The parent takes
 * snapshots of the library's counters before the fork, reaps the lockers, optionally sends them
 * signals, and compares the differences with the summed counts. A peer command can run every
 * second locker; it enters through run_peer_locker and fills the same kind of report.
 */
#include "torture_run.hpp"

#include "ipc/record_table.hpp"
#include "test_support.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

namespace zrqsm_torture {
namespace {

// All readers pass this one name and all writers the other, and check_trace looks the trace
// records up by the same names. A name of its own for each locker would break the comparison with
// the summed totals.
constexpr const char* kReaderName = "zrqsm_torture reader";
constexpr const char* kWriterName = "zrqsm_torture writer";
// Lockers still running this long after the end of the run are taken to hang.
constexpr std::int64_t kHangMarginNs = 30'000'000'000;

// The caller's area of the region. The two "inside" counters are changed atomically, so each
// locker sees exactly who else is inside; everything else is written plainly under the write
// lock, so a second writer inside loses counts and a reader beside a writer sees torn words.
constexpr int kWords = 256;
// Both the parent and the lockers register the region with this size, 16 + 256 * 4 = 1040 bytes. A
// peer built with another layout would read and write the wrong words.
struct SharedData {
  std::uint32_t writersInside;
  std::uint32_t readersInside;
  std::uint32_t sequence;
  // Kept apart from sequence so that the number of completed writes can be compared with the
  // writers' own total at the end.
  std::uint32_t writes;
  std::uint32_t words[kWords];  // all equal to sequence whenever no writer is inside
};

// The value none is zero, so a freshly zeroed report names no call.
enum class Call : std::uint32_t {
  none,
  registration,
  readerLock,
  readerUnlock,
  writerLock,
  tryLock,
  writerUnlock
};

// One locker's account, in a shared mapping the parent reads after the locker has ended.
struct Report {
  Totals totals;
  std::uint32_t exclusionBroken{};
  std::uint32_t tornReads{};
  std::uint32_t unexpectedResults{};
  Call firstUnexpectedCall{};
  std::int32_t firstUnexpectedResult{};
  // Set as the last step of a locker, so a report left at 0 tells the parent that the locker
  // stopped early, whatever its counts say.
  std::uint32_t finished{};
  // The locker's error log: the lines for interrupted turnstile waits, and any other line.
  std::uint32_t interruptedLines{};
  std::uint32_t otherLines{};
  char firstOtherLine[160]{};
};

// The monotonic clock is common to the processes of the machine, so a deadline computed by the
// parent can be compared directly in forked lockers and in peers that get it as a decimal
// argument.
std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void sleep_ns(std::int64_t ns) {
  // A signal may cut the sleep short; the hold is random anyway.
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  nanosleep(&t, nullptr);
}

// A xorshift generator. A state of zero would stay zero for good, so the constructor sets the
// lowest bit of the seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed | 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1; n must not be zero. The slight bias of the remainder does not matter for
  // random pauses.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

// Atomic access keeps an overlap of reader and writer defined, so a failing lock shows up as wrong
// values rather than undefined behaviour. Relaxed order adds no ordering of its own that could
// hide a lock that orders too little. The const_cast is there because atomic_ref takes a non-const
// object here; nothing is written.
std::uint32_t load(const std::uint32_t& word) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word))
      .load(std::memory_order_relaxed);
}
void store(std::uint32_t& word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_relaxed);
}
// Returns the count before the caller was added, so 0 means that nobody of that kind was inside.
std::uint32_t enter(std::uint32_t& inside) {
  return std::atomic_ref<std::uint32_t>(inside).fetch_add(1, std::memory_order_seq_cst);
}
void leave(std::uint32_t& inside) {
  std::atomic_ref<std::uint32_t>(inside).fetch_sub(1, std::memory_order_seq_cst);
}

// A short, random stay: nothing, a yield, a spin or a sleep of up to 200 us.
void hold(Rng& rng) {
  switch (rng.below(4)) {
    case 0:
      break;
    case 1:
      sched_yield();
      break;
    case 2:
      for (std::uint64_t i = rng.below(2000); i > 0; --i) {
        // The empty asm statement keeps the compiler from removing a loop that has no other
        // effect.
        asm volatile("" ::: "memory");
      }
      break;
    default:
      sleep_ns(static_cast<std::int64_t>(rng.below(200'000)));
  }
}

bool words_all(const SharedData& d, std::uint32_t value) {
  return std::ranges::all_of(d.words, [value](const std::uint32_t& w) { return load(w) == value; });
}

// Counts every unexpected result but keeps the call and value of the first, as later ones may just
// follow from it.
void note_unexpected(Report& r, Call call, std::int32_t result) {
  if (r.unexpectedResults++ == 0) {
    r.firstUnexpectedCall = call;
    r.firstUnexpectedResult = result;
  }
}

// The caller must hold the reader lock. The reader announces itself before it looks for a writer,
// and it looks both before and after its stay, so a writer that comes in meanwhile and is still
// there is noticed too.
void read_inside(SharedData& d, Rng& rng, Report& r) {
  enter(d.readersInside);
  if (load(d.writersInside) != 0) {
    ++r.exclusionBroken;
  }
  const std::uint32_t seq = load(d.sequence);
  if (!words_all(d, seq)) {
    ++r.tornReads;
  }
  // Now and then a long stay: with the readers overlapping, the room hardly ever empties, so a
  // writer that did not hold back later readers would wait for good.
  if (rng.below(2) == 0) {
    sleep_ns(static_cast<std::int64_t>(rng.below(2'000'000)));
  } else {
    hold(rng);
  }
  if (load(d.writersInside) != 0) {
    ++r.exclusionBroken;
  }
  // Compares with the sequence seen at the start: a writer that came and went during the stay
  // leaves the words equal to each other but no longer equal to seq.
  if (load(d.sequence) != seq || !words_all(d, seq)) {
    ++r.tornReads;
  }
  // Must come before the unlock, or the next writer could find this reader still counted as inside
  // and report a broken exclusion.
  leave(d.readersInside);
  ++r.totals.reads;
}

void write_inside(SharedData& d, Rng& rng, Report& r) {
  // The increment happens in any case, since enter is the left operand, and leave later undoes it.
  // One entry adds at most one to the count, even if both another writer and a reader are inside.
  if (enter(d.writersInside) != 0 || load(d.readersInside) != 0) {
    ++r.exclusionBroken;
  }
  const std::uint32_t seq = load(d.sequence) + 1;
  store(d.sequence, seq);
  for (int i = 0; i < kWords; ++i) {
    store(d.words[i], seq);
    // With 256 words the stay comes after word 128 is written: words 0 to 128 hold the new
    // sequence while 129 to 255 still hold the old one.
    if (i == kWords / 2) {
      hold(rng);  // half-written: a reader let in now sees it
    }
  }
  // A separate load and store on purpose, not an atomic increment: two writers inside may both
  // read 7 and both store 8, and the lost count then shows in check_region.
  store(d.writes, load(d.writes) + 1);
  // The writer itself accounts for the 1 in writersInside.
  if (load(d.readersInside) != 0 || load(d.writersInside) != 1) {
    ++r.exclusionBroken;
  }
  leave(d.writersInside);
  ++r.totals.writes;
}

// Lock-free, so the handler may raise it.
std::atomic<std::uint32_t> g_signalsCaught{0};

void count_signal(int) { g_signalsCaught.fetch_add(1, std::memory_order_relaxed); }

// The blocked mask is inherited through fork and exec, so peers need this as well as forked
// lockers. A signal that became pending meanwhile is delivered here.
void unblock_storm_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Counts each call before making it and each result after it, so that the totals can be matched
// one by one with the library's statistics. The deadline is looked at between turns, so a turn
// under way runs to its end.
void reader_loop(LIB_SHARED_MEM_IFACE_HANDLE* h, std::int64_t deadline, Rng& rng, Report& r) {
  auto& d = *static_cast<SharedData*>(h->pData);
  while (now_ns() < deadline) {
    ++r.totals.readerLockCalls;
    std::int32_t rc = zrq_shared_memory_interface_reader_lock(h, kReaderName);
    // An interrupted call leaves the reader without the lock, so it must neither read nor unlock;
    // the loop just tries again if there is time left.
    if (rc == ZRQSM_INTERRUPTED) {
      ++r.totals.readerInterrupted;
      continue;
    }
    if (rc != ZRQSM_OK) {
      note_unexpected(r, Call::readerLock, rc);
      return;
    }
    ++r.totals.readerLocked;
    read_inside(d, rng, r);
    ++r.totals.readerUnlockCalls;
    rc = zrq_shared_memory_interface_reader_unlock(h, kReaderName);
    if (rc != ZRQSM_OK) {
      note_unexpected(r, Call::readerUnlock, rc);
      return;
    }
    // Seven times out of eight the reader asks again at once, which keeps the pressure on waiting
    // writers high.
    if (rng.below(8) == 0) {
      sleep_ns(static_cast<std::int64_t>(rng.below(20'000)));
    }
  }
}

// One writer turn, by lock or try-lock; false after a result the library does not document.
bool writer_turn(LIB_SHARED_MEM_IFACE_HANDLE* h, bool useTry, Rng& rng, Report& r) {
  const std::int64_t start = now_ns();
  if (useTry) {
    ++r.totals.writerTryCalls;
    const std::int32_t rc = zrq_shared_memory_interface_writer_try_lock(h, kWriterName);
    // A refusal is a normal end of the turn: there is no lock to release, and the time spent is
    // not counted as a wait.
    if (rc == ZRQSM_TRY_REFUSED) {
      ++r.totals.writerTryRefused;
      return true;
    }
    if (rc != ZRQSM_OK) {
      note_unexpected(r, Call::tryLock, rc);
      return false;
    }
    ++r.totals.writerTryTaken;
  } else {
    ++r.totals.writerLockCalls;
    const std::int32_t rc = zrq_shared_memory_interface_writer_lock(h, kWriterName);
    if (rc != ZRQSM_OK) {
      note_unexpected(r, Call::writerLock, rc);
      return false;
    }
  }
  // Taken before the write, so the stay inside does not count as waiting. Successful try-locks are
  // measured as well.
  const auto waited = static_cast<std::uint64_t>(now_ns() - start);
  r.totals.longestWriterWaitNs = std::max(r.totals.longestWriterWaitNs, waited);
  write_inside(*static_cast<SharedData*>(h->pData), rng, r);
  ++r.totals.writerUnlockCalls;
  const std::int32_t rc = zrq_shared_memory_interface_writer_unlock(h, kWriterName);
  if (rc != ZRQSM_OK) {
    note_unexpected(r, Call::writerUnlock, rc);
    return false;
  }
  return true;
}

// About one turn in three uses the try-lock. An undocumented result ends the loop at once, without
// the last blocking turn below.
void writer_loop(LIB_SHARED_MEM_IFACE_HANDLE* h, std::int64_t deadline, Rng& rng, Report& r) {
  while (now_ns() < deadline) {
    if (!writer_turn(h, rng.below(3) == 0, rng, r)) {
      return;
    }
    sleep_ns(static_cast<std::int64_t>(rng.below(500'000)));
  }
  // A last blocking turn: every writer gets in once more, and the last thing each one leaves in
  // its trace record is an unlock.
  writer_turn(h, false, rng, r);
}

// Sorts the locker's log lines into those an interrupted turnstile wait writes and the rest.
void count_log_lines(std::string_view log, Report& r) {
  // The comparison is with the whole line, newline included, so any change to the library's
  // wording moves these lines to the unexpected ones.
  const std::string interrupted =
      std::string(zrqsm_test::kTag) + "OP P on 0 failed: " + std::strerror(EINTR) + "\n";
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    // Takes the newline with the line. A last line without one is taken to the end of the log, so
    // each pass removes at least one character and the loop ends.
    const std::string_view line =
        log.substr(0, end == std::string_view::npos ? log.size() : end + 1);
    log.remove_prefix(line.size());
    if (line == interrupted) {
      ++r.interruptedLines;
    } else if (r.otherLines++ == 0) {
      // Keeps at most 159 characters and the terminating zero. The precision is needed because a
      // string_view is not zero-terminated.
      std::snprintf(r.firstOtherLine, sizeof r.firstOtherLine, "%.*s",
                    static_cast<int>(line.size()), line.data());
    }
  }
}

// Runs in the child process. The order matters: the handler has to be in place before SIGUSR1 is
// unblocked, as its default action would kill the locker, and the log stream has to be set before
// the library is called.
int locker(bool writer, const Options& o, std::int64_t deadline, int index, Report& r) {
  if (o.signals) {
    // Every signal the parent sends interrupts whatever system call the locker is in.
    zrqsm_test::handle_sigusr1_without_restart(count_signal);
  }
  unblock_storm_signal();
  char* logText = nullptr;
  std::size_t logSize = 0;
  FILE* log = open_memstream(&logText, &logSize);
  g_LIB_SHARED_MEM_IFACE_LoggingFD = log;
  // The pid and the index make the seeds differ, so the lockers do not all pause in the same
  // rhythm.
  Rng rng(static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ULL +
          static_cast<unsigned>(index));
  LIB_SHARED_MEM_IFACE_HANDLE* h =
      zrq_shared_memory_interface_register(o.region, sizeof(SharedData));
  // Returning here leaves finished at 0, so the parent reports the status as well as the failed
  // registration.
  if (h == nullptr) {
    note_unexpected(r, Call::registration, 0);
    return 1;
  }
  if (writer) {
    writer_loop(h, deadline, rng, r);
  } else {
    reader_loop(h, deadline, rng, r);
  }
  zrq_shared_memory_interface_unregister(h);
  // The library closes the stream itself when this was the process's last registration.
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD == log) {
    // A memory stream updates its text pointer and size only when it is flushed or closed, so
    // without this the lines could be missed below.
    std::fflush(log);
  }
  count_log_lines(std::string_view(logText == nullptr ? "" : logText, logSize), r);
  r.totals.signalsCaught = g_signalsCaught.load();
  r.finished = 1;
  return 0;
}

// Replaces the forked locker by the peer command, which runs the same locker in its own build.
int exec_peer(const Options& o, bool writer, std::int64_t deadline, int index, int reportsFd) {
  std::vector<std::string> words = o.peer;
  const std::vector<std::string> told = {
      "--locker",   writer ? "writer" : "reader", "--index",     std::to_string(index),
      "--deadline", std::to_string(deadline),     "--report-fd", std::to_string(reportsFd)};
  words.insert(words.end(), told.begin(), told.end());
  // The peer installs its handler only if told of the signals; without it the first SIGUSR1 would
  // end the peer.
  if (o.signals) {
    words.emplace_back("--signals");
  }
  // Comes back only if the command could not be started; errno then still holds the reason.
  zrqsm_test::exec_command(words);
  std::fprintf(stderr, "zrqsm_torture: cannot run the peer %s: %s\n", o.peer.front().c_str(),
               std::strerror(errno));
  return zrqsm_test::kExecFailed;
}

// The parent's side while the lockers run: reaps them, sends the storm, and gives up on them
// once they overrun the end by the hang margin.
struct Lockers {
  // Shrinks as lockers are reaped, while pids keeps all of them in starting order, so that a
  // position in pids is also the index into status and the reports.
  std::vector<pid_t> live;
  std::vector<int> status;  // exit status by locker, as wait_child reports it
  std::vector<pid_t> pids;
};

void reap_ended(Lockers& l) {
  for (auto it = l.live.begin(); it != l.live.end();) {
    int raw = 0;
    // A locker still running gives 0 and stays in the list. An exit status is kept as it is, and
    // death by a signal becomes 128 plus its number, so SIGKILL gives 137.
    if (waitpid(*it, &raw, WNOHANG) == *it) {
      const auto index =
          static_cast<std::size_t>(std::find(l.pids.begin(), l.pids.end(), *it) - l.pids.begin());
      l.status[index] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      it = l.live.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns true once all lockers are reaped and false on a hang, with the hung ones still in live.
bool supervise(Lockers& l, const Options& o, std::int64_t deadline, Rng& rng, Outcome& out) {
  while (true) {
    reap_ended(l);
    if (l.live.empty()) {
      return true;
    }
    if (now_ns() > deadline + kHangMarginNs) {
      return false;
    }
    if (o.signals) {
      // live is not empty here, as below needs. A locker that has ended but is not yet reaped
      // keeps its pid, so the signal cannot reach an unrelated process.
      kill(l.live[rng.below(l.live.size())], SIGUSR1);
      // The lockers may catch fewer signals than are sent, because a pending SIGUSR1 absorbs
      // further ones.
      ++out.signalsSent;
      sleep_ns(static_cast<std::int64_t>(rng.below(300'000)));
    } else {
      sleep_ns(5'000'000);
    }
  }
}

void add(Totals& sum, const Totals& t) {
  sum.readerLockCalls += t.readerLockCalls;
  sum.readerLocked += t.readerLocked;
  sum.readerInterrupted += t.readerInterrupted;
  sum.readerUnlockCalls += t.readerUnlockCalls;
  sum.writerLockCalls += t.writerLockCalls;
  sum.writerTryCalls += t.writerTryCalls;
  sum.writerTryTaken += t.writerTryTaken;
  sum.writerTryRefused += t.writerTryRefused;
  sum.writerUnlockCalls += t.writerUnlockCalls;
  sum.writes += t.writes;
  sum.reads += t.reads;
  sum.signalsCaught += t.signalsCaught;
  // The longest wait is a maximum over all lockers, not a sum.
  sum.longestWriterWaitNs = std::max(sum.longestWriterWaitNs, t.longestWriterWaitNs);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  // Longer text is cut to 511 characters.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

const char* call_name(Call c) {
  switch (c) {
    case Call::registration:
      return "registration";
    case Call::readerLock:
      return "reader lock";
    case Call::readerUnlock:
      return "reader unlock";
    case Call::writerLock:
      return "writer lock";
    case Call::tryLock:
      return "writer try-lock";
    case Call::writerUnlock:
      return "writer unlock";
    default:
      return "-";
  }
}

// Reports, pids and status share one index, readers first: with 8 readers and 3 writers, 0 to 7
// are readers and 8 to 10 writers.
void check_lockers(const Options& o, const Lockers& l, const Report* reports, Outcome& out) {
  for (std::size_t i = 0; i < l.pids.size(); ++i) {
    const Report& r = reports[i];
    const bool writer = static_cast<int>(i) >= o.readers;
    const std::string who = format("%s %zu (pid %d)", writer ? "writer" : "reader", i, l.pids[i]);
    // A locker killed after a hang still has the status -1 set at the start, so it is reported
    // here too.
    if (l.status[i] != 0 || r.finished != 1) {
      out.failures.push_back(who + format(": ended with status %d", l.status[i]));
    }
    if (r.exclusionBroken != 0) {
      out.failures.push_back(who +
                             format(": found another locker inside %u times", r.exclusionBroken));
    }
    if (r.tornReads != 0) {
      out.failures.push_back(who + format(": read half-written data %u times", r.tornReads));
    }
    if (r.unexpectedResults != 0) {
      out.failures.push_back(who + format(": %s returned %d", call_name(r.firstUnexpectedCall),
                                          r.firstUnexpectedResult));
    }
    // Each interrupted reader lock must leave exactly one log line, no more and no fewer.
    if (r.interruptedLines != r.totals.readerInterrupted) {
      out.failures.push_back(who + format(": %u interrupted-wait log lines for %" PRIu64
                                          " interrupted locks",
                                          r.interruptedLines, r.totals.readerInterrupted));
    }
    if (r.otherLines != 0) {
      out.failures.push_back(
          who + format(": %u unexpected log lines, the first: %s", r.otherLines, r.firstOtherLine));
    }
    // Holds even for the shortest run, because writer_loop ends with a blocking turn after the
    // deadline.
    if (writer && r.totals.writes == 0) {
      out.failures.push_back(who + ": never got the write lock");
    }
  }
}

void expect_equal(Outcome& out, const char* what, std::uint64_t got, std::uint64_t want) {
  if (got != want) {
    out.failures.push_back(format("%s is %" PRIu64 ", the lockers made %" PRIu64, what, got, want));
  }
}

// Statistics are compared as differences to the start, so a region left over by an earlier
// run does not matter; they are 32-bit counters, and so are the differences.
std::uint64_t delta(std::uint32_t after, std::uint32_t before) {
  // Unsigned subtraction survives a wrap: from 4294967290 to 5 gives 11.
  return static_cast<std::uint32_t>(after - before);
}

void check_statistics(const LIB_SHARED_MEM_IFACE_STATS& b, const LIB_SHARED_MEM_IFACE_STATS& a,
                      const Options& o, Outcome& out) {
  const Totals& t = out.totals;
  expect_equal(out, "readerLock", delta(a.readerLock, b.readerLock), t.readerLockCalls);
  expect_equal(out, "readerUnlock", delta(a.readerUnlock, b.readerUnlock), t.readerUnlockCalls);
  expect_equal(out, "readerAbort", delta(a.readerAbort, b.readerAbort), t.readerInterrupted);
  expect_equal(out, "writerTryCnt", delta(a.writerTryCnt, b.writerTryCnt), t.writerTryCalls);
  expect_equal(out, "writerTrySucc", delta(a.writerTrySucc, b.writerTrySucc), t.writerTryTaken);
  // Lock counts must include successful try-locks: 100 blocking calls and 40 tries with 25 taken
  // make 125 here, while writerTryCnt rises by 40.
  expect_equal(out, "writerLock", delta(a.writerLock, b.writerLock),
               t.writerLockCalls + t.writerTryTaken);
  expect_equal(out, "writerUnlock", delta(a.writerUnlock, b.writerUnlock), t.writerUnlockCalls);
  expect_equal(out, "writerUnlockBefore", delta(a.writerUnlockBefore, b.writerUnlockBefore), 0);
  expect_equal(out, "readerUnexpected", delta(a.readerUnexpected, b.readerUnexpected), 0);
  expect_equal(out, "reserved statistic", a.reserved, 0);
  // Refusals also come from a try-lock under way elsewhere; only those for an active writer count.
  if (delta(a.writerTryBusy, b.writerTryBusy) > t.writerTryRefused) {
    out.failures.push_back(format("writerTryBusy rose by %" PRIu64 " for %" PRIu64 " refusals",
                                  delta(a.writerTryBusy, b.writerTryBusy), t.writerTryRefused));
  }
  // A maximum cannot be compared as a difference. If an earlier run left 12 and this one has 8
  // readers, up to 12 is accepted. It must be at least 1 once any reader got in.
  const std::uint32_t readerBound = std::max(b.maxReader, static_cast<std::uint32_t>(o.readers));
  if (a.maxReader > readerBound || (t.readerLocked > 0 && a.maxReader == 0)) {
    out.failures.push_back(format("maxReader is %u with %d readers", a.maxReader, o.readers));
  }
}

// Returns a pointer into the table itself, or null if no used record has the name. The comparison
// stops at the size of the field, so a name that fills it is not read past its end.
const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record_named(const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table,
                                                    int count, const char* name) {
  for (const LIB_SHARED_MEM_IFACE_DEBUG_INFO& record : zrqsm::used_records(table, count)) {
    if (std::strncmp(record.callerName, name, sizeof record.callerName) == 0) {
      return &record;
    }
  }
  return nullptr;
}

struct RecordCounts {
  std::uint32_t lock = 0, unlock = 0, tries = 0, busy = 0;
  bool allLeft = true;  // every semas byte reads "none"
};

// A missing record counts as all zeros with nothing held, which is the normal case before the
// first lock under that name.
RecordCounts counts_of(const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record) {
  RecordCounts c;
  if (record != nullptr) {
    c = {record->lockCnt, record->unlockCnt, record->tryCnt, record->busyCnt, true};
    for (std::uint8_t s : record->semas) {
      c.allLeft = c.allLeft && s == TRACE_NO_SEMA;
    }
  }
  return c;
}

struct TraceCounts {
  RecordCounts reader, writer;
};

TraceCounts trace_counts(const LIB_SHARED_MEM_IFACE_MANAGMENT& m) {
  return {counts_of(record_named(m.readerInfos, LIB_SHARED_MEM_IFACE_READER_INFOS, kReaderName)),
          counts_of(record_named(m.writerInfos, LIB_SHARED_MEM_IFACE_WRITER_INFOS, kWriterName))};
}

void check_trace(const TraceCounts& b, const TraceCounts& a, const LIB_SHARED_MEM_IFACE_STATS& sb,
                 const LIB_SHARED_MEM_IFACE_STATS& sa, Outcome& out) {
  const Totals& t = out.totals;
  expect_equal(out, "reader record lockCnt", delta(a.reader.lock, b.reader.lock),
               t.readerLockCalls);
  expect_equal(out, "reader record unlockCnt", delta(a.reader.unlock, b.reader.unlock),
               t.readerUnlockCalls);
  expect_equal(out, "writer record lockCnt", delta(a.writer.lock, b.writer.lock),
               t.writerLockCalls + t.writerTryTaken);
  expect_equal(out, "writer record unlockCnt", delta(a.writer.unlock, b.writer.unlock),
               t.writerUnlockCalls);
  expect_equal(out, "writer record tryCnt", delta(a.writer.tries, b.writer.tries),
               t.writerTryCalls);
  // Compared with the library's own statistic, since the lockers cannot tell which of their
  // refusals were due to an active writer.
  expect_equal(out, "writer record busyCnt", delta(a.writer.busy, b.writer.busy),
               delta(sa.writerTryBusy, sb.writerTryBusy));
  if (!a.reader.allLeft || !a.writer.allLeft) {
    out.failures.emplace_back("a trace record still shows a semaphore held or waited for");
  }
}

// Makes sense only after all lockers have ended by themselves, as a running or killed one may
// leave counters and semaphores in any state.
void check_region(const LIB_SHARED_MEM_IFACE_HANDLE& h, const SharedData& d,
                  std::uint32_t writesBefore, Outcome& out) {
  const LIB_SHARED_MEM_IFACE_MANAGMENT& m = *h.pManagment;
  if (m.readerCount != 0 || m.writerActive != 0) {
    out.failures.push_back(
        format("readerCount %u and writerActive %u after the run", m.readerCount, m.writerActive));
  }
  const std::array<int, 5> values = zrqsm_test::semaphore_values(h.semId);
  if (values != std::array<int, 5>{1, 1, 1, 1, 1}) {
    out.failures.push_back(format("semaphores end at %d %d %d %d %d, not all 1", values[0],
                                  values[1], values[2], values[3], values[4]));
  }
  expect_equal(out, "writes counted in the data", delta(d.writes, writesBefore), out.totals.writes);
  if (d.writersInside != 0 || d.readersInside != 0 || !words_all(d, d.sequence)) {
    out.failures.emplace_back("the data area was left mid-change");
  }
}

void ensure_log_stream() {
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD == nullptr) {
    // The stream gets a duplicate of the descriptor, so that closing the stream leaves stderr
    // itself open.
    const int fd = dup(STDERR_FILENO);
    g_LIB_SHARED_MEM_IFACE_LoggingFD = fd < 0 ? nullptr : fdopen(fd, "a");
  }
}

void block_storm_signal(sigset_t& previous) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, &previous);
}

// Writes the region's state before killing anyone, while it still shows the hang. The 30 s in the
// message has to match kHangMarginNs.
void stop_hung_lockers(Lockers& l, const LIB_SHARED_MEM_IFACE_HANDLE& h, Outcome& out) {
  out.failures.push_back(
      format("%zu lockers still running 30 s after the end: a hang", l.live.size()));
  std::fputs("Region state at the hang:\n", stderr);
  zrq_shared_memory_interface_write_statistic_and_debuginfos(&h, stderr);
  // All are killed before any is waited for, so that none goes on working in the region while
  // another is reaped.
  for (pid_t pid : l.live) {
    kill(pid, SIGKILL);
  }
  for (pid_t pid : l.live) {
    zrqsm_test::wait_child(pid);
  }
}

}  // namespace

// The steps of one run, in the order they happen.
Outcome run(const Options& o) {  // NOLINT(readability-function-size)
  Outcome out;
  ensure_log_stream();
  LIB_SHARED_MEM_IFACE_HANDLE* h =
      zrq_shared_memory_interface_register(o.region, sizeof(SharedData));
  if (h == nullptr) {
    out.failures.emplace_back("the region could not be registered");
    return out;
  }
  const int lockers = o.readers + o.writers;
  const std::size_t reportsSize = sizeof(Report) * static_cast<std::size_t>(lockers);
  // A file in memory rather than an anonymous mapping, so that peer lockers map it too.
  const int reportsFd = memfd_create("zrqsm_torture reports", 0);
  void* mapping = MAP_FAILED;
  // A new memory file is empty, and touching a mapping beyond its end would raise SIGBUS, so it
  // gets its full size first.
  if (reportsFd >= 0 && ftruncate(reportsFd, static_cast<off_t>(reportsSize)) == 0) {
    mapping = mmap(nullptr, reportsSize, PROT_READ | PROT_WRITE, MAP_SHARED, reportsFd, 0);
  }
  if (mapping == MAP_FAILED) {
    out.failures.emplace_back("no shared mapping for the reports");
    zrq_shared_memory_interface_unregister(h);
    return out;
  }
  // Zeroes the reports before the first fork; doing it later could wipe counts a locker has
  // already made.
  auto* reports = new (mapping) Report[static_cast<std::size_t>(lockers)]();
  // The snapshots must be taken before any locker starts, or its first calls would be missing from
  // the differences.
  LIB_SHARED_MEM_IFACE_STATS statsBefore{};
  zrq_shared_memory_interface_get_stats(h, &statsBefore);
  const TraceCounts traceBefore = trace_counts(*h->pManagment);
  const auto& data = *static_cast<const SharedData*>(h->pData);
  // A copy, whereas data goes on showing the live region: the count left by an earlier run is
  // subtracted at the end.
  const std::uint32_t writesBefore = data.writes;

  // The storm signal stays blocked in each locker until its handler is in place.
  sigset_t previousMask;
  block_storm_signal(previousMask);
  // Fixed before the first fork, so that all lockers stop at the same moment however long starting
  // them takes.
  const std::int64_t deadline = now_ns() + std::int64_t{o.seconds} * 1'000'000'000;
  Lockers l;
  for (int i = 0; i < lockers; ++i) {
    Report& r = reports[i];
    const bool writer = i >= o.readers;
    // With 8 readers and 3 writers, a peer runs lockers 1, 3, 5, 7 and 9, so it takes part on both
    // sides of the lock.
    const bool byPeer = !o.peer.empty() && i % 2 == 1;
    const pid_t pid = zrqsm_test::start_child([&, i, writer, byPeer] {
      return byPeer ? exec_peer(o, writer, deadline, i, reportsFd)
                    : locker(writer, o, deadline, i, r);
    });
    l.pids.push_back(pid);
    l.live.push_back(pid);
  }
  l.status.assign(l.pids.size(), -1);
  // Restores the mask in the parent only; the lockers, already forked, unblock the signal
  // themselves.
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);

  Rng rng(static_cast<std::uint64_t>(getpid()));
  const bool hung = !supervise(l, o, deadline, rng, out);
  if (hung) {
    stop_hung_lockers(l, *h, out);
  }
  for (int i = 0; i < lockers; ++i) {
    add(out.totals, reports[i].totals);
  }
  check_lockers(o, l, reports, out);
  // After a hang the killed lockers may have held the lock and left calls half-counted, so these
  // checks would only add false failures.
  if (!hung) {
    LIB_SHARED_MEM_IFACE_STATS statsAfter{};
    zrq_shared_memory_interface_get_stats(h, &statsAfter);
    check_statistics(statsBefore, statsAfter, o, out);
    check_trace(traceBefore, trace_counts(*h->pManagment), statsBefore, statsAfter, out);
    check_region(*h, data, writesBefore, out);
  }
  // The bound is turned from milliseconds to nanoseconds: 2000 becomes 2'000'000'000.
  if (out.totals.longestWriterWaitNs > std::uint64_t(o.writerWaitBoundMs) * 1'000'000) {
    out.failures.push_back(format("a writer waited %.1f ms for the lock (bound %d ms): starved",
                                  static_cast<double>(out.totals.longestWriterWaitNs) / 1e6,
                                  o.writerWaitBoundMs));
  }
  // A storm that sent nothing tested nothing, so it must not pass.
  if (o.signals && out.signalsSent == 0) {
    out.failures.emplace_back("no signal was sent");
  }
  munmap(mapping, reportsSize);
  close(reportsFd);
  // Comes last, because the checks above read the region through h and data.
  zrq_shared_memory_interface_unregister(h);
  return out;
}

int run_peer_locker(const Options& o, const PeerLocker& peer) {
  const std::size_t offset = sizeof(Report) * static_cast<std::size_t>(peer.index);
  // Maps from the start of the file because mmap accepts only page-aligned offsets. For index 3 it
  // maps four reports and uses the last. Both builds must agree on the layout of Report, or the
  // offset falls in the wrong place.
  void* mapping =
      mmap(nullptr, offset + sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED, peer.reportsFd, 0);
  if (mapping == MAP_FAILED) {
    // The nonzero status, with finished still 0, makes the parent report this locker as failed.
    return 2;
  }
  auto* report = reinterpret_cast<Report*>(static_cast<char*>(mapping) + offset);
  return locker(peer.writer, o, peer.deadlineNs, peer.index, *report);
}

// Sums up a run from the settings and the outcome, changing neither; the totals printed are the
// sums over all lockers.
void print_outcome(const Options& o, const Outcome& out, std::FILE* f) {
  const Totals& t = out.totals;
  std::fprintf(f, "zrqsm_torture: %d readers, %d writers, %d s, signals %s\n", o.readers, o.writers,
               o.seconds, o.signals ? "on" : "off");
  if (!o.peer.empty()) {
    std::string command;
    for (const std::string& w : o.peer) {
      command += (command.empty() ? "" : " ") + w;
    }
    std::fprintf(f, "every second locker run by: %s\n", command.c_str());
  }
  std::fprintf(f,
               "operations: reader locks %" PRIu64 " (held %" PRIu64 ", interrupted %" PRIu64
               "), reader unlocks %" PRIu64 "\n",
               t.readerLockCalls, t.readerLocked, t.readerInterrupted, t.readerUnlockCalls);
  std::fprintf(f,
               "            writer locks %" PRIu64 ", try-locks %" PRIu64 " (taken %" PRIu64
               ", refused %" PRIu64 "), writer unlocks %" PRIu64 "\n",
               t.writerLockCalls, t.writerTryCalls, t.writerTryTaken, t.writerTryRefused,
               t.writerUnlockCalls);
  std::fprintf(f, "            reads %" PRIu64 ", writes %" PRIu64 "\n", t.reads, t.writes);
  if (o.signals) {
    std::fprintf(f, "signals: sent %" PRIu64 ", caught %" PRIu64 "\n", out.signalsSent,
                 t.signalsCaught);
  }
  std::fprintf(f, "longest writer wait: %.3f ms (bound %d ms)\n",
               static_cast<double>(t.longestWriterWaitNs) / 1e6, o.writerWaitBoundMs);
  for (const std::string& failure : out.failures) {
    std::fprintf(f, "FAILED: %s\n", failure.c_str());
  }
  std::fprintf(f, "result: %s\n", out.ok() ? "PASS" : "FAIL");
}

}  // namespace zrqsm_torture
