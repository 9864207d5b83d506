// `zrqsm recover`, run as a program against regions of this test's IPC namespace in which real
// processes were killed (SIGKILL) at a step of a lock call while others wait.
#include "lock_scenario.hpp"
#include "tool_run.hpp"
#include "watch_run.hpp"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zrqsm_test;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int T = SEMA_NO_WAITING;
constexpr int R = SEMA_NO_ACCESSING;
constexpr int M = SEMA_COUNTER_MUTEX;
constexpr int D = SEMA_TRY_WR_LOCK;
constexpr int L = SEMA_LIB_MGR;

// `zrqsm recover --json 1` (with `extra` options): its exit status and its region's answer.
struct Recovery {
  int status = -1;
  json region;
};

Recovery recover(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"recover", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.emplace_back("1");
  const ToolResult result = run_tool(args);
  Recovery r{result.status, {}};
  const json answer = json::parse(result.out, nullptr, false);
  if (!answer.is_discarded() && !answer["regions"].empty()) {
    r.region = answer["regions"][0];
  }
  return r;
}

// Everything a refusal must leave as it was. SEMA_LIB_MGR's last pid is left out: every look at
// a region takes that gate (with undo) for a consistent sample, so the tool is its last operator.
struct LockPicture {
  std::array<int, 5> values{};
  std::array<int, 5> pids{};
  std::uint32_t readerCount = 0;
  std::uint32_t writerActive = 0;
  bool operator==(const LockPicture&) const = default;
};

LockPicture picture(const Registration& r) {
  LockPicture p;
  for (int i = 0; i < 5; ++i) {
    p.values[i] = semctl(r.semId(), i, GETVAL);
    p.pids[i] = i == SEMA_LIB_MGR ? 0 : semctl(r.semId(), i, GETPID);
  }
  p.readerCount = r.area().readerCount;
  p.writerActive = r.area().writerActive;
  return p;
}

// Whether this process may trace its children; an emulator (qemu's user mode) may not offer it.
bool tracing_works() {
  static const bool works = [] {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? kChildPassed : kChildCannotRunHere);
    }
    return wait_child(pid) == kChildPassed;
  }();
  return works;
}

// This process lets go of the region as a crashed one would: detached, never unregistered.
void detach_as_if_crashed(LIB_SHARED_MEM_IFACE_HANDLE* handle) {
  shmdt(handle->pManagment);
  handle->pManagment = nullptr;
}

constexpr const char* kNoTracing =
    "needs ptrace to kill a process between two system calls, which is not available here";

// Forks a child that runs `prepare`, then stops for this process to trace it; let go, it runs
// `body` and ends with what that returns, stopping at the entry and the exit of each system call.
// Returns the child's pid, stopped and traced, or -1 (a failure added) if it ended before.
pid_t start_traced(const std::function<bool()>& prepare, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!prepare()) {
      _exit(kChildNotPrepared);
    }
    // Untraced, the stop below would never be seen and the test would wait for good.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(kChildCannotRunHere);
    }
    raise(SIGSTOP);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);  // its own SIGSTOP
  if (!WIFSTOPPED(status)) {
    ADD_FAILURE() << "the child ended before it could be traced: status " << status;
    return -1;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD);
  return pid;
}

// Runs `prepare`, then `body`, in a child that this process traces. Once `prepare` is done, the
// test takes `number`; once the child waits for it, the test gives it back, the kernel hands it to
// the child inside its wait, and the child is killed as that semop returns: it dies holding
// `number` before it could do anything with it. Returns the child's pid, reaped.
pid_t kill_just_after_it_takes(
    const std::function<int()>& body, int semId, int number,
    const std::function<void()>& prepare = [] {}) {
  const pid_t pid = start_traced(
      [&] {
        prepare();
        return true;
      },
      body);
  if (pid == -1) {
    return pid;
  }
  EXPECT_TRUE(take_semaphore(semId, number));
  ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  int status = 0;
  bool given = false;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t stopped = waitpid(pid, &status, WNOHANG);
    if (stopped == 0) {
      if (!given && semctl(semId, number, GETNCNT) >= 1) {
        EXPECT_TRUE(give_semaphore(semId, number));
        given = true;
      }
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (stopped != pid || !WIFSTOPPED(status)) {
      ADD_FAILURE() << "the child ended before it took " << number;
      return pid;
    }
    if (given && semctl(semId, number, GETVAL) == 0 && semctl(semId, number, GETPID) == pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return pid;
    }
    const int signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
    ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "the child never took " << number;
  return pid;
}

// A child that takes `lock` through the inherited handle, reports on `inside`, then waits to
// be killed.
ChildProcess holder(const Registration& r, LockOperation lock, const char* name, Gate& inside) {
  return ChildProcess([&r, lock, name, &inside] {
    if (lock(r.handle(), name) != 0) {
      return kChildNotPrepared;
    }
    inside.open();
    pause();
    return kChildPassed;
  });
}

// A child that takes `lock`, reports on `inside`, and unlocks once `leave` opens: kChildPassed
// when both calls did.
ChildProcess stayer(const Registration& r, LockOperation lock, LockOperation unlock,
                    const char* name, Gate& inside, Gate& leave, bool own = false) {
  return ChildProcess([&r, lock, unlock, name, &inside, &leave, own] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle =
        own ? zrq_shared_memory_interface_register(kRegion, 64) : r.handle();
    if (lock(handle, name) != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    inside.open();
    return leave.wait() && unlock(handle, name) == ZRQSM_OK ? kChildPassed : kChildFailed;
  });
}

// A child whose lock call returns, then whose unlock returns: kChildPassed when both did.
ChildProcess passer(const Registration& r, LockOperation lock, LockOperation unlock,
                    const char* name) {
  return ChildProcess([&r, lock, unlock, name] {
    return lock(r.handle(), name) == ZRQSM_OK && unlock(r.handle(), name) == ZRQSM_OK
               ? kChildPassed
               : kChildFailed;
  });
}

void expect_at_rest(const Registration& r) {
  EXPECT_EQ(semaphore_values(r.semId()), settled_semaphores());
  EXPECT_EQ(r.area().readerCount, 0u);
  EXPECT_EQ(r.area().writerActive, 0u);
  const Recovery again = recover();
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.region["result"], "at rest") << again.region.dump(2);
}

class Recover : public testing::Test {
 protected:
  CapturedLog log_;
};

TEST_F(Recover, WriterThatDiedHoldingTheWriteLockIsUnlockedAndTheWaitersGoOn) {
  Registration r;
  Gate inside;
  ChildProcess writer = holder(r, zrq_shared_memory_interface_writer_lock, "doomed-writer", inside);
  ASSERT_TRUE(inside.wait());
  ChildProcess reader = passer(r, zrq_shared_memory_interface_reader_lock,
                               zrq_shared_memory_interface_reader_unlock, "late-reader");
  ASSERT_TRUE(blocks_on(reader, r.semId(), R));
  ChildProcess nextWriter = passer(r, zrq_shared_memory_interface_writer_lock,
                                   zrq_shared_memory_interface_writer_unlock, "late-writer");
  ASSERT_TRUE(blocks_on(nextWriter, r.semId(), T));
  const std::uint32_t writerLocks = r.stats().writerLock;
  kill(writer.pid(), SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);
  const ToolResult status = run_tool({"status", "1"});
  EXPECT_NE(status.out.find(" To recover: zrqsm recover 1.\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("ipcrm"), std::string::npos) << status.out;

  const Recovery plan = recover({"--dry-run"});
  EXPECT_EQ(plan.status, 0);
  EXPECT_EQ(plan.region["result"], "would recover") << plan.region.dump(2);
  EXPECT_EQ(r.area().writerActive, 1u);  // the dry run changed nothing
  EXPECT_EQ(semctl(r.semId(), R, GETVAL), 0);

  const Recovery done = recover();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_NE(done.region.dump().find("clear writerActive"), std::string::npos);
  EXPECT_EQ(reader.wait(), kChildPassed);
  EXPECT_EQ(nextWriter.wait(), kChildPassed);
  const auto* record = writer_record(r.area(), "doomed-writer");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(r.stats().writerLock,
            writerLocks);  // statistics kept (the late writer counted on entry)
  expect_at_rest(r);
}

// A writer, or a try-lock's writer lock, waits for the readers inside while it holds the
// turnstile (a try-lock also the try gate). Killed there, those go back; the readers keep the
// room and a writer still waits for them.
class WaitingWriter : public Recover, public testing::WithParamInterface<bool> {};

TEST_P(WaitingWriter, ThatDiedGivesBackTheTurnstileAndTheReadersKeepTheRoom) {
  const bool tryLock = GetParam();
  Registration r;
  Gate inside;
  Gate leave;
  ChildProcess reader =
      stayer(r, zrq_shared_memory_interface_reader_lock, zrq_shared_memory_interface_reader_unlock,
             "live-reader", inside, leave);
  ASSERT_TRUE(inside.wait());
  ChildProcess writer([&r, tryLock] {
    return tryLock ? zrq_shared_memory_interface_writer_try_lock(r.handle(), "doomed-writer")
                   : zrq_shared_memory_interface_writer_lock(r.handle(), "doomed-writer");
  });
  ASSERT_TRUE(blocks_on(writer, r.semId(), R));
  ChildProcess lateReader = passer(r, zrq_shared_memory_interface_reader_lock,
                                   zrq_shared_memory_interface_reader_unlock, "late-reader");
  ASSERT_TRUE(blocks_on(lateReader, r.semId(), T));
  kill(writer.pid(), SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);

  const Recovery done = recover();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_EQ(lateReader.wait(), kChildPassed);  // in beside the live reader, and out again
  const auto* record = writer_record(r.area(), "doomed-writer");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(semctl(r.semId(), D, GETVAL), 1);
  EXPECT_EQ(r.area().readerCount, 1u);
  EXPECT_EQ(semctl(r.semId(), R, GETVAL), 0);

  // No writer gets in while the live reader reads.
  ChildProcess nextWriter = passer(r, zrq_shared_memory_interface_writer_lock,
                                   zrq_shared_memory_interface_writer_unlock, "next-writer");
  ASSERT_TRUE(blocks_on(nextWriter, r.semId(), R));
  EXPECT_EQ(r.area().writerActive, 0u);
  leave.open();
  EXPECT_EQ(reader.wait(), kChildPassed);
  EXPECT_EQ(nextWriter.wait(), kChildPassed);
  expect_at_rest(r);
}

INSTANTIATE_TEST_SUITE_P(Lock, WaitingWriter, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "TryLock" : "WriterLock";
                         });

// A first reader counts itself in, then waits for the writer inside while it holds the turnstile.
// Killed there, its count goes back out with the turnstile; the reader behind it goes on to wait
// for the writer in its place.
TEST_F(Recover, FirstReaderThatDiedWaitingForTheWriterIsCountedBackOut) {
  Registration r;
  Gate inside;
  Gate leave;
  ChildProcess writer =
      stayer(r, zrq_shared_memory_interface_writer_lock, zrq_shared_memory_interface_writer_unlock,
             "live-writer", inside, leave);
  ASSERT_TRUE(inside.wait());
  ChildProcess doomed = passer(r, zrq_shared_memory_interface_reader_lock,
                               zrq_shared_memory_interface_reader_unlock, "doomed-reader");
  ASSERT_TRUE(blocks_on(doomed, r.semId(), R));
  ChildProcess next = passer(r, zrq_shared_memory_interface_reader_lock,
                             zrq_shared_memory_interface_reader_unlock, "next-reader");
  ASSERT_TRUE(blocks_on(next, r.semId(), T));
  kill(doomed.pid(), SIGKILL);
  ASSERT_EQ(doomed.wait(), 128 + SIGKILL);
  ASSERT_EQ(r.area().readerCount, 1u);

  const Recovery done = recover();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_NE(done.region["steps"].dump().find("count the dead reader out"), std::string::npos);
  ASSERT_TRUE(blocks_on(next, r.semId(), R));  // counted in on its own, the writer still inside
  EXPECT_EQ(r.area().readerCount, 1u);
  EXPECT_EQ(r.area().writerActive, 1u);
  const auto* record = reader_record(r.area(), "doomed-reader");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));

  leave.open();
  EXPECT_EQ(writer.wait(), kChildPassed);
  EXPECT_EQ(next.wait(), kChildPassed);
  expect_at_rest(r);
}

// A process killed right after its wait for SEMA_COUNTER_MUTEX or SEMA_LIB_MGR succeeded, with
// what it holds besides; the counters show it had not changed them yet.
struct MutexCase {
  const char* name;
  int semaphore;  // the one it dies holding
  std::function<int(const Registration&)> call;
  std::array<int, 5> heldAfterDeath;  // semaphore values once it is dead
  // In the child, before the test takes `semaphore`.
  std::function<void(const Registration&)> prepare = [](const Registration&) {};
};

void PrintTo(const MutexCase& c, std::ostream* os) { *os << c.name; }

class DeadMutexHolder : public Recover, public testing::WithParamInterface<MutexCase> {};

TEST_P(DeadMutexHolder, IsGivenBackWithWhatItHeldAndTheRegionGoesOn) {
  if (!tracing_works()) {
    GTEST_SKIP() << kNoTracing;
  }
  const MutexCase& c = GetParam();
  Registration r;
  kill_just_after_it_takes([&] { return c.call(r); }, r.semId(), c.semaphore,
                           [&] { c.prepare(r); });
  ASSERT_EQ(semaphore_values(r.semId()), c.heldAfterDeath);
  ChildProcess waiter = passer(r, zrq_shared_memory_interface_reader_lock,
                               zrq_shared_memory_interface_reader_unlock, "waiting-reader");

  const Recovery done = recover();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_EQ(waiter.wait(), kChildPassed);
  for (const auto* record :
       {writer_record(r.area(), "doomed"), reader_record(r.area(), "doomed")}) {
    if (record != nullptr) {
      EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));
    }
  }
  expect_at_rest(r);
  // The region is usable again, registration included.
  LIB_SHARED_MEM_IFACE_HANDLE* again = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(zrq_shared_memory_interface_writer_lock(again, "after"), ZRQSM_OK);
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(again, "after"), ZRQSM_OK);
  zrq_shared_memory_interface_unregister(again);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DeadMutexHolder,
    testing::Values(
        MutexCase{"ReaderLockBeforeCountingIn",
                  M,
                  [](const Registration& r) {
                    return zrq_shared_memory_interface_reader_lock(r.handle(), "doomed");
                  },
                  {0, 1, 0, 1, 1}},
        MutexCase{"WriterLockBeforeMarkingActive",
                  M,
                  [](const Registration& r) {
                    return zrq_shared_memory_interface_writer_lock(r.handle(), "doomed");
                  },
                  {0, 0, 0, 1, 1}},
        MutexCase{"TryLockLookingAtWriterActive",
                  M,
                  [](const Registration& r) {
                    return zrq_shared_memory_interface_writer_try_lock(r.handle(), "doomed");
                  },
                  {1, 1, 0, 0, 1}},
        MutexCase{"WriterUnlockOfTheActiveWriter",
                  M,
                  [](const Registration& r) {
                    return zrq_shared_memory_interface_writer_unlock(r.handle(), "doomed");
                  },
                  {1, 0, 0, 1, 1},
                  [](const Registration& r) {
                    if (zrq_shared_memory_interface_writer_lock(r.handle(), "doomed") != 0) {
                      _exit(kChildNotPrepared);
                    }
                  }},
        MutexCase{"WriterUnlockOfNoWriter",
                  M,
                  [](const Registration& r) {
                    return zrq_shared_memory_interface_writer_unlock(r.handle(), "doomed");
                  },
                  {1, 1, 0, 1, 1}},
        MutexCase{"Registration",
                  L,
                  [](const Registration&) {
                    return zrq_shared_memory_interface_register(kRegion, 64) != nullptr
                               ? kChildPassed
                               : kChildFailed;
                  },
                  {1, 1, 1, 1, 0}},
        // The child unregisters its copy of the handle, which holds no read lock.
        MutexCase{"Unregistration",
                  L,
                  [](const Registration& r) {
                    zrq_shared_memory_interface_unregister(r.handle());
                    return kChildPassed;
                  },
                  {1, 1, 1, 1, 0}},
        // The child's own registration: a copy of another process's handle counts nothing.
        MutexCase{"UnregistrationCountingItsReadLocks",
                  M,
                  [](const Registration&) {
                    zrq_shared_memory_interface_unregister(
                        zrq_shared_memory_interface_register(kRegion, 64));
                    return kChildPassed;
                  },
                  {1, 1, 0, 1, 0}}),
    [](const testing::TestParamInfo<MutexCase>& info) { return info.param.name; });

// The first registration after every process had unregistered (the segment went with the last
// one, the set stays) died holding SEMA_LIB_MGR before it made the segment: every registration
// waits for good. Without a segment there is no lock state, and the gate alone goes back.
TEST_F(Recover, RegistrationThatDiedBeforeItsSegmentExistedGivesBackTheGate) {
  if (!tracing_works()) {
    GTEST_SKIP() << kNoTracing;
  }
  { const Registration once(64); }
  const int semId = find_semaphore_set();
  ASSERT_NE(semId, -1);
  ASSERT_EQ(find_segment(), -1);
  const pid_t dead = kill_just_after_it_takes(
      [] {
        return zrq_shared_memory_interface_register(kRegion, 64) != nullptr ? kChildPassed
                                                                            : kChildFailed;
      },
      semId, L);
  ASSERT_EQ(semaphore_values(semId), (std::array<int, 5>{1, 1, 1, 1, 0}));
  ASSERT_EQ(find_segment(), -1);
  const ToolResult status = run_tool({"status", "1"});
  EXPECT_NE(status.out.find(" To recover: zrqsm recover 1.\n"), std::string::npos) << status.out;

  const Recovery done = recover();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_NE(done.region["steps"].dump().find("held by dead pid " + std::to_string(dead)),
            std::string::npos)
      << done.region.dump(2);
  EXPECT_EQ(semaphore_values(semId), settled_semaphores());
  EXPECT_EQ(recover().region["result"], "at rest");
  const Registration again(64);
  ASSERT_NE(again.handle(), nullptr);
  EXPECT_EQ(zrq_shared_memory_interface_writer_lock(again.handle(), "after"), 0);
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(again.handle(), "after"), 0);
}

// The whole application died: no process is attached any more, and what they held stays. The
// lock goes back to rest; the data and the statistics stay.
TEST_F(Recover, OrphanedRegionIsPutToRestKeepingDataAndStatistics) {
  {
    Registration r;
    Gate writing;
    Gate reading;
    ChildProcess reader =
        holder(r, zrq_shared_memory_interface_reader_lock, "dead-reader", reading);
    ASSERT_TRUE(reading.wait());
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(r.handle(), "dead-reader"), ZRQSM_OK);
    ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(r.handle(), "dead-reader"), ZRQSM_OK);
    std::memcpy(r.handle()->pData, "kept", 5);
    ChildProcess writer = passer(r, zrq_shared_memory_interface_writer_lock,
                                 zrq_shared_memory_interface_writer_unlock, "dead-writer");
    ASSERT_TRUE(blocks_on(writer, r.semId(), R));
    // Everything ends at once, this process's registration last: the readers' count, the
    // room and the waiting writer's turnstile stay behind.
    kill(reader.pid(), SIGKILL);
    kill(writer.pid(), SIGKILL);
    reader.wait();
    writer.wait();
    detach_as_if_crashed(r.handle());  // this process "dies" too
  }
  const int semId = find_semaphore_set();
  const int shmId = find_segment();
  ASSERT_NE(shmId, -1);
  ASSERT_EQ(segment_attachments(shmId), 0u);
  EXPECT_EQ(semctl(semId, T, GETVAL), 0);
  EXPECT_EQ(semctl(semId, R, GETVAL), 0);

  const Recovery done = recover();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_EQ(done.region["orphaned"], true);
  EXPECT_EQ(semaphore_values(semId), settled_semaphores());

  Registration again(64);
  ASSERT_NE(again.handle(), nullptr);
  EXPECT_EQ(again.handle()->created, 0);
  EXPECT_STREQ(static_cast<const char*>(again.handle()->pData), "kept");
  EXPECT_EQ(again.area().readerCount, 0u);
  EXPECT_EQ(again.stats().readerLock, 2u);
  EXPECT_EQ(again.stats().writerLock, 1u);
  for (const auto& record : again.area().readerInfos) {
    EXPECT_EQ(semas_of(record), (Semas{kNone, kNone, kNone, kNone}));
  }
  for (const auto& record : again.area().writerInfos) {
    EXPECT_EQ(semas_of(record), (Semas{kNone, kNone, kNone, kNone}));
  }
  EXPECT_EQ(zrq_shared_memory_interface_writer_lock(again.handle(), "after"), ZRQSM_OK);
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(again.handle(), "after"), ZRQSM_OK);
  expect_at_rest(again);
}

// Refusals: a holder that may be alive, or readers of whom some may be dead while others still
// read. Nothing changes, and the lock still keeps writers away from readers.
TEST_F(Recover, StoppedWriterIsRefusedAndARunningOneIsInUse) {
  Registration r;
  Gate inside;
  ChildProcess writer = holder(r, zrq_shared_memory_interface_writer_lock, "live-writer", inside);
  ASSERT_TRUE(inside.wait());
  const LockPicture before = picture(r);

  const Recovery running = recover();
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.region["result"], "in use") << running.region.dump(2);
  EXPECT_EQ(picture(r), before);

  kill(writer.pid(), SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return state_of(writer.pid()) == 'T'; }));
  ChildProcess reader = passer(r, zrq_shared_memory_interface_reader_lock,
                               zrq_shared_memory_interface_reader_unlock, "waiting-reader");
  ASSERT_TRUE(blocks_on(reader, r.semId(), R));
  const LockPicture waiting = picture(r);
  const Recovery stopped = recover();
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.region["result"], "refused") << stopped.region.dump(2);
  EXPECT_NE(stopped.region["refusals"].dump().find("stopped"), std::string::npos);
  EXPECT_EQ(picture(r), waiting);
  EXPECT_TRUE(blocks_on(reader, r.semId(), R));  // the writer keeps the lock
  EXPECT_EQ(r.area().writerActive, 1u);

  // Once it is dead, the same hold is given back and the reader goes in.
  kill(writer.pid(), SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);
  EXPECT_EQ(recover().status, 0);
  EXPECT_EQ(reader.wait(), kChildPassed);
  expect_at_rest(r);
}

// Readers of whom one died while another still reads: refused, nothing changed, and a writer
// still waits for the live reader. Once the remaining programs stop (`rest` killed, this process
// detached without unregistering), the region is orphaned and recover puts it to rest.
void expect_refused_until_the_rest_stop(Registration& r, std::vector<ChildProcess*> rest,
                                        const char* statusAdvice) {
  const LockPicture before = picture(r);
  const Recovery refused = recover();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.region["result"], "refused") << refused.region.dump(2);
  EXPECT_NE(refused.region["notes"].dump().find("Stop the remaining programs"), std::string::npos);
  EXPECT_EQ(picture(r), before);
  const ToolResult status = run_tool({"status", "1"});
  EXPECT_EQ(status.out.find("To recover: zrqsm recover"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(statusAdvice), std::string::npos) << status.out;

  ChildProcess writer = passer(r, zrq_shared_memory_interface_writer_lock,
                               zrq_shared_memory_interface_writer_unlock, "writer");
  ASSERT_TRUE(blocks_on(writer, r.semId(), R));
  EXPECT_EQ(r.area().writerActive, 0u);
  EXPECT_EQ(recover().status, 1);
  EXPECT_TRUE(blocks_on(writer, r.semId(), R));

  rest.push_back(&writer);
  for (ChildProcess* child : rest) {
    kill(child->pid(), SIGKILL);
    child->wait();
  }
  const int semId = r.semId();
  detach_as_if_crashed(r.handle());
  const Recovery done = recover();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_EQ(done.region["orphaned"], true);
  EXPECT_EQ(semaphore_values(semId), settled_semaphores());
  EXPECT_EQ(recover().region["result"], "at rest");
}

TEST_F(Recover, ReaderThatDiedInsideBesideALiveOneIsRefusedUntilTheRestStop) {
  Registration r;
  Gate firstIn;
  Gate secondIn;
  ChildProcess first = holder(r, zrq_shared_memory_interface_reader_lock, "reader", firstIn);
  ASSERT_TRUE(firstIn.wait());
  ChildProcess second = holder(r, zrq_shared_memory_interface_reader_lock, "reader", secondIn);
  ASSERT_TRUE(secondIn.wait());
  kill(first.pid(), SIGKILL);
  ASSERT_EQ(first.wait(), 128 + SIGKILL);
  expect_refused_until_the_rest_stop(r, {&second}, "That is fine while other readers are inside");
}

// This process reads; a child unlocks its inherited read lock and dies under the counter mutex,
// before or after it counted itself out: readerCount cannot say which.
TEST_F(Recover, ReaderUnlockThatDiedUnderTheMutexBesideALiveReaderIsRefusedUntilTheRestStop) {
  if (!tracing_works()) {
    GTEST_SKIP() << kNoTracing;
  }
  Registration r;
  Gate firstIn;
  ChildProcess first = holder(r, zrq_shared_memory_interface_reader_lock, "reader", firstIn);
  ASSERT_TRUE(firstIn.wait());
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(r.handle(), "reader"), 0);
  kill_just_after_it_takes(
      [&] { return zrq_shared_memory_interface_reader_unlock(r.handle(), "reader"); }, r.semId(),
      M);
  ASSERT_EQ(semaphore_values(r.semId()), (std::array<int, 5>{1, 0, 0, 1, 1}));
  ASSERT_EQ(r.area().readerCount, 2u);
  expect_refused_until_the_rest_stop(
      r, {&first}, "To recover, stop every program that uses the region, then: ipcrm -s ");
}

bool waiting_on_any(int semId) {
  for (int i = 0; i < 5; ++i) {
    if (semctl(semId, i, GETNCNT) > 0) {
      return true;
    }
  }
  return false;
}

// Runs `prepare`, then `operation`, in a child that this process traces from the end of
// `prepare` on, and kills it at its `stop`-th system call stop after that (a call's entry and its
// exit each count). Once the child waits on a semaphore of `semId`, `unblock` is called, once.
// Returns false, with the child reaped, if it ended before that stop.
bool kill_at_stop(const std::function<bool()>& prepare, const std::function<void()>& operation,
                  int stop, int semId, const std::function<void()>& unblock) {
  const pid_t pid = start_traced(prepare, [&] {
    operation();
    return kChildPassed;
  });
  if (pid == -1) {
    return false;
  }
  ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  int status = 0;
  bool unblocked = false;
  const auto stopped_or_unblocked = [&] {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return true;
    }
    if (!unblocked && waiting_on_any(semId)) {
      unblock();
      unblocked = true;
    }
    return false;
  };
  for (int seen = 0;;) {
    if (!wait_until(stopped_or_unblocked)) {
      ADD_FAILURE() << "the child neither stopped nor ended: it waits on a lock";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    if (!WIFSTOPPED(status)) {
      return false;
    }
    int signal = WSTOPSIG(status);
    if (signal == (SIGTRAP | 0x80)) {
      if (++seen == stop) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return true;
      }
      signal = 0;
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
  }
}

// One library call a child is killed in, with what the child does before it, and the lock a
// live process holds meanwhile (none, or a reader's or a writer's), left once the child waits.
struct DeathCase {
  const char* name;
  std::function<bool(const Registration&)> prepare;
  std::function<void(const Registration&)> call;
  LockOperation holderLock = nullptr;
  LockOperation holderUnlock = nullptr;
};

bool nothing_first(const Registration&) { return true; }

// A refusal changed nothing; with this process gone from the region too (detached without
// unregistering), the orphaned region goes to rest.
void expect_refused_then_orphaned_to_rest(Registration& r, const LockPicture& before,
                                          const Recovery& refusal) {
  EXPECT_EQ(refusal.region["result"], "refused") << refusal.region.dump(2);
  EXPECT_EQ(picture(r), before);
  const int semId = r.semId();
  detach_as_if_crashed(r.handle());
  const Recovery orphaned = recover();
  EXPECT_EQ(orphaned.status, 0) << orphaned.region.dump(2);
  EXPECT_EQ(semaphore_values(semId), settled_semaphores());
  EXPECT_EQ(recover().region["result"], "at rest");
}

// The handle a doomed child uses: its own registration's, or the parent's copy.
LIB_SHARED_MEM_IFACE_HANDLE* g_own = nullptr;
LIB_SHARED_MEM_IFACE_HANDLE* handle_of(const Registration& r) {
  return g_own != nullptr ? g_own : r.handle();
}

struct SweepCounts {
  int points = 0;
  int nothingHeld = 0;
  int recovered = 0;
  int refused = 0;
};

// Every call of the library, each killed at every system call stop it makes (entry and exit of
// each semop and of everything between), on a region this process also has registered and
// holds nothing of, beside a live reader or writer where the case has one. `own`: the doomed
// process and the live one register for themselves, so the library's record knows them.
// Whatever recover then does, it never says 0 over a region it left wedged: either it puts the
// lock to rest at once, and a second run finds nothing to do, or it refuses and changes
// nothing, and once this process is gone too the orphaned region goes to rest.
// What recover does after one kill point: recovered (or nothing held) and at rest, the live
// holder left alone until it leaves, or refused, changing nothing.
void check_point(Registration& r, const DeathCase& c, std::unique_ptr<ChildProcess>& holder,
                 bool holderLeft, const std::function<void()>& holder_leaves, SweepCounts& n) {
  const LockPicture before = picture(r);
  const Recovery first = recover();
  if (first.status == 0) {
    n.nothingHeld += first.region["result"] == "at rest" || first.region["result"] == "in use";
    n.recovered += first.region["result"] == "recovered" ? 1 : 0;
    if (!holderLeft) {
      // The live holder still has the room, and the lock state still says so.
      EXPECT_EQ(semctl(r.semId(), R, GETVAL), 0);
      EXPECT_EQ(r.area().writerActive,
                c.holderLock == zrq_shared_memory_interface_writer_lock ? 1u : 0u);
      EXPECT_EQ(r.area().readerCount == 0, c.holderLock == zrq_shared_memory_interface_writer_lock);
      holder_leaves();
    }
    if (holder != nullptr) {
      EXPECT_EQ(holder->wait(),
                kChildPassed);  // its unlock is not held up by anything left over
    }
    EXPECT_EQ(semaphore_values(r.semId()), settled_semaphores()) << first.region.dump(2);
    EXPECT_EQ(r.area().readerCount, 0u);
    EXPECT_EQ(r.area().writerActive, 0u);
    const Recovery again = recover();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.region["result"], "at rest") << again.region.dump(2);
  } else {
    ++n.refused;
    holder.reset();  // killed: every process of the region stops
    expect_refused_then_orphaned_to_rest(r, before, first);
  }
}

std::vector<DeathCase> death_cases() {
  const auto locks_then = [](LockOperation lock) {
    return [lock](const Registration& r) { return lock(handle_of(r), "doomed") == 0; };
  };
  const auto calling = [](LockOperation operation) {
    return [operation](const Registration& r) { operation(handle_of(r), "doomed"); };
  };
  return {
      {"reader lock", nothing_first, calling(zrq_shared_memory_interface_reader_lock)},
      {"timed reader lock", nothing_first,
       [](const Registration& r) {
         zrq_shared_memory_interface_reader_lock_timed(handle_of(r), "doomed", 1000);
       }},
      {"reader unlock", locks_then(zrq_shared_memory_interface_reader_lock),
       calling(zrq_shared_memory_interface_reader_unlock)},
      {"writer lock", nothing_first, calling(zrq_shared_memory_interface_writer_lock)},
      {"timed writer lock", nothing_first,
       [](const Registration& r) {
         zrq_shared_memory_interface_writer_lock_timed(handle_of(r), "doomed", 1000);
       }},
      {"try-lock", nothing_first, calling(zrq_shared_memory_interface_writer_try_lock)},
      {"writer unlock", locks_then(zrq_shared_memory_interface_writer_lock),
       calling(zrq_shared_memory_interface_writer_unlock)},
      {"registration", nothing_first,
       [](const Registration&) { zrq_shared_memory_interface_register(kRegion, 64); }},
      {"unregistration", nothing_first,
       [](const Registration& r) { zrq_shared_memory_interface_unregister(handle_of(r)); }},
      {"unregistration holding a read lock", locks_then(zrq_shared_memory_interface_reader_lock),
       [](const Registration& r) { zrq_shared_memory_interface_unregister(handle_of(r)); }},
      {"writer lock beside a reader", nothing_first,
       calling(zrq_shared_memory_interface_writer_lock), zrq_shared_memory_interface_reader_lock,
       zrq_shared_memory_interface_reader_unlock},
      {"try-lock beside a reader", nothing_first,
       calling(zrq_shared_memory_interface_writer_try_lock),
       zrq_shared_memory_interface_reader_lock, zrq_shared_memory_interface_reader_unlock},
      {"reader lock behind a writer", nothing_first,
       calling(zrq_shared_memory_interface_reader_lock), zrq_shared_memory_interface_writer_lock,
       zrq_shared_memory_interface_writer_unlock},
      {"writer lock behind a writer", nothing_first,
       calling(zrq_shared_memory_interface_writer_lock), zrq_shared_memory_interface_writer_lock,
       zrq_shared_memory_interface_writer_unlock},
  };
}

SweepCounts kill_every_call_at_every_step(bool own) {
  const std::vector<DeathCase> cases = death_cases();
  SweepCounts n;
  for (const DeathCase& c : cases) {
    for (int stop = 1;; ++stop) {
      SCOPED_TRACE(std::string(c.name) + ", killed at stop " + std::to_string(stop));
      Registration r(64);
      EXPECT_NE(r.handle(), nullptr);
      Gate inside;
      Gate leave;
      std::unique_ptr<ChildProcess> holder;
      if (c.holderLock != nullptr) {
        holder = std::make_unique<ChildProcess>(
            stayer(r, c.holderLock, c.holderUnlock, "live", inside, leave, own));
        EXPECT_TRUE(inside.wait());
      }
      bool holderLeft = holder == nullptr;
      const auto holder_leaves = [&] {
        if (!holderLeft) {
          leave.open();
          holderLeft = true;
        }
      };
      // Past its last stop the child ends on its own, holding what the call left it: one more
      // point, and the last.
      // A process of its own registration is on the library's record; one that uses its
      // parent's handle is not.
      const auto prepare = [&] {
        g_own = own ? zrq_shared_memory_interface_register(kRegion, 64) : nullptr;
        return (!own || g_own != nullptr) && c.prepare(r);
      };
      const bool killed = kill_at_stop(
          prepare, [&] { c.call(r); }, stop, r.semId(), holder_leaves);
      ++n.points;
      check_point(r, c, holder, holderLeft, holder_leaves, n);
      if (!killed) {
        break;
      }
    }
  }
  return n;
}

// Processes that use their parent's handle are not on the record: a reader that died inside
// beside this attached process cannot be told from one that left, and is refused.
TEST_F(Recover, EveryCallKilledAtEveryStepEndsAtRestOrIsRefusedUntilOrphaned) {
  if (!tracing_works()) {
    GTEST_SKIP() << kNoTracing;
  }
  const SweepCounts n = kill_every_call_at_every_step(false);
  RecordProperty("points", n.points);
  RecordProperty("nothingHeld", n.nothingHeld);
  RecordProperty("recovered", n.recovered);
  RecordProperty("refused", n.refused);
  EXPECT_GT(n.recovered, 0);
}

// Processes of their own registrations are on the record: every point is recovered at once,
// beside the live holder, and never refused.
TEST_F(Recover, EveryCallOfARecordedProcessKilledAtEveryStepIsRecoveredBesideTheLiveHolder) {
  if (!tracing_works()) {
    GTEST_SKIP() << kNoTracing;
  }
  const SweepCounts n = kill_every_call_at_every_step(true);
  RecordProperty("points", n.points);
  RecordProperty("recovered", n.recovered);
  EXPECT_EQ(n.refused, 0) << "of " << n.points << " points";
  EXPECT_GT(n.recovered, 0);
}

TEST_F(Recover, AbsentRegionsAndBadArguments) {
  const ToolResult all = run_tool({"recover"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("Region 1 (20130810): absent\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("Region 3 (20191008): absent\n"), std::string::npos) << all.out;
  EXPECT_EQ(ipc_object_count(), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"recover", "4"}, {"recover", "--force"}, {"status", "--dry-run"}}) {
    EXPECT_EQ(run_tool(args).status, 2) << args[1];
  }
}

}  // namespace

namespace {

// What each locker of the torture run shows while it is inside: 1 reading, 2 writing.
struct Board {
  static constexpr int kLockers = 6;
  std::array<std::atomic<int>, kLockers> inside{};
  std::atomic<int> violations{0};
  std::atomic<long> locks{0};
};

// Locks and unlocks at random until killed, and checks on the board that no writer is inside
// beside anyone else.
int torture_locker(LIB_SHARED_MEM_IFACE_HANDLE* handle, Board& board, int slot, unsigned seed) {
  std::minstd_rand random(seed);
  const auto others_inside = [&](bool writer) {
    for (int i = 0; i < Board::kLockers; ++i) {
      const int state = board.inside[i].load();
      if (i != slot && (writer ? state != 0 : state == 2)) {
        return true;
      }
    }
    return false;
  };
  for (;;) {
    const unsigned pick = random() % 10;
    const bool writer = pick >= 7;
    std::int32_t locked = ZRQSM_OK;
    if (!writer) {
      locked = zrq_shared_memory_interface_reader_lock(handle, "torture-reader");
    } else if (pick == 9) {
      locked = zrq_shared_memory_interface_writer_try_lock(handle, "torture-try");
    } else {
      locked = zrq_shared_memory_interface_writer_lock(handle, "torture-writer");
    }
    if (locked != ZRQSM_OK) {
      continue;
    }
    board.inside[slot] = writer ? 2 : 1;
    for (int i = 0; i < 2; ++i) {
      if (others_inside(writer)) {
        ++board.violations;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    }
    board.inside[slot] = 0;
    ++board.locks;
    if (writer) {
      zrq_shared_memory_interface_writer_unlock(handle, "torture-writer");
    } else {
      zrq_shared_memory_interface_reader_unlock(handle, "torture-reader");
    }
  }
}

// Lockers are killed at random points and replaced, and recover runs between the kills. Where
// it refuses (a reader died inside), the operator's way out is taken: every process of the
// region stops, and recover puts the orphaned region to rest. It never lets a writer in beside
// anyone else, and the region ends at rest.
TEST_F(Recover, RunsRepeatedlyBesideLockersKilledAtRandomWithoutBreakingExclusion) {
  SharedMapping<Board> board;
  std::minstd_rand random(20130810);
  LIB_SHARED_MEM_IFACE_HANDLE* handle = nullptr;
  std::vector<std::unique_ptr<ChildProcess>> lockers(Board::kLockers);
  const auto start_locker = [&](int slot) {
    const unsigned seed = random();
    lockers[slot] = std::make_unique<ChildProcess>(
        [&, slot, seed] { return torture_locker(handle, *board, slot, seed); });
  };
  // Every process of the region goes, this one included (without unregistering, as a crash).
  const auto stop_everything = [&] {
    for (auto& locker : lockers) {
      locker.reset();
    }
    for (auto& mark : board->inside) {
      mark = 0;
    }
    if (handle != nullptr) {
      detach_as_if_crashed(handle);
      std::free(handle);
      handle = nullptr;
    }
  };
  const auto start_everything = [&] {
    handle = zrq_shared_memory_interface_register(kRegion, 64);
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < Board::kLockers; ++i) {
      start_locker(i);
    }
  };
  ASSERT_NO_FATAL_FAILURE(start_everything());
  int recovered = 0;
  int restarts = 0;
  int refusedInARow = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    const int slot = static_cast<int>(random() % Board::kLockers);
    kill(lockers[slot]->pid(), SIGKILL);
    lockers[slot]->wait();
    // Its mark on the board goes with it, before anything it held can be given back.
    board->inside[slot] = 0;
    start_locker(slot);
    const Recovery run = recover();
    recovered += run.region["result"] == "recovered" ? 1 : 0;
    refusedInARow = run.status == 0 ? 0 : refusedInARow + 1;
    if (refusedInARow == 3) {
      stop_everything();
      const Recovery orphaned = recover();
      ASSERT_EQ(orphaned.status, 0) << orphaned.region.dump(2);
      ASSERT_NO_FATAL_FAILURE(start_everything());
      ++restarts;
      refusedInARow = 0;
    }
  }
  stop_everything();
  EXPECT_EQ(board->violations.load(), 0);
  EXPECT_GT(board->locks.load(), 0);
  RecordProperty("recovered", recovered);
  RecordProperty("restarts", restarts);
  RecordProperty("locks", static_cast<int>(board->locks.load()));

  const Recovery last = recover();
  EXPECT_EQ(last.status, 0) << last.region.dump(2);
  EXPECT_EQ(semaphore_values(find_semaphore_set()), settled_semaphores());
  const Recovery again = recover();
  EXPECT_EQ(again.region["result"], "at rest") << again.region.dump(2);
}

}  // namespace

namespace {

// A process of its own registration that takes `readLocks` read locks, says so on `inside`,
// and then either dies holding them (SIGKILL from the test) or unlocks once `leave` opens.
ChildProcess own_reader(int readLocks, Gate& inside, Gate& leave) {
  return ChildProcess([readLocks, &inside, &leave] {
    LIB_SHARED_MEM_IFACE_HANDLE* own = zrq_shared_memory_interface_register(kRegion, 64);
    for (int i = 0; i < readLocks; ++i) {
      if (own == nullptr || zrq_shared_memory_interface_reader_lock(own, "own-reader") != 0) {
        return kChildNotPrepared;
      }
    }
    inside.open();
    if (!leave.wait()) {
      return kChildFailed;
    }
    for (int i = 0; i < readLocks; ++i) {
      if (zrq_shared_memory_interface_reader_unlock(own, "own-reader") != 0) {
        return kChildFailed;
      }
    }
    zrq_shared_memory_interface_unregister(own);
    return kChildPassed;
  });
}

// Readers of the library that die inside beside live ones: their read locks are counted out
// exactly, the live readers keep theirs, no writer gets in beside them, and once they leave the
// writer goes on.
struct DeadReaders {
  const char* name;
  bool deadFirst;     // the dead reader came in first, and so took the room for all readers
  int deadReadLocks;  // read locks of the process that dies
  bool liveBeside;    // a live reader stays inside through the recovery
};

void PrintTo(const DeadReaders& c, std::ostream* os) { *os << c.name; }

class DeadReadersOnRecord : public Recover, public testing::WithParamInterface<DeadReaders> {};

TEST_P(DeadReadersOnRecord, AreCountedOutBesideLiveReaders) {
  const DeadReaders& c = GetParam();
  Registration r;
  Gate deadInside;
  Gate deadLeave;
  Gate liveInside;
  Gate liveLeave;
  std::optional<ChildProcess> dead;
  std::optional<ChildProcess> live;
  const auto start_dead = [&] {
    dead.emplace(own_reader(c.deadReadLocks, deadInside, deadLeave));
    ASSERT_TRUE(deadInside.wait());
  };
  const auto start_live = [&] {
    if (c.liveBeside) {
      live.emplace(own_reader(1, liveInside, liveLeave));
      ASSERT_TRUE(liveInside.wait());
    }
  };
  if (c.deadFirst) {
    start_dead();
    start_live();
  } else {
    start_live();
    start_dead();
  }
  kill(dead->pid(), SIGKILL);
  EXPECT_EQ(dead->wait(), 128 + SIGKILL);
  const std::uint32_t liveReaders = c.liveBeside ? 1 : 0;
  ASSERT_EQ(r.area().readerCount, liveReaders + static_cast<std::uint32_t>(c.deadReadLocks));

  const Recovery done = recover();
  EXPECT_EQ(done.status, 0) << done.region.dump(2);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_EQ(r.area().readerCount, liveReaders);

  ChildProcess writer = passer(r, zrq_shared_memory_interface_writer_lock,
                               zrq_shared_memory_interface_writer_unlock, "writer");
  if (c.liveBeside) {
    ASSERT_TRUE(blocks_on(writer, r.semId(), R)) << "a writer got in beside a live reader";
    liveLeave.open();
    EXPECT_EQ(live->wait(), kChildPassed);
  }
  EXPECT_EQ(writer.wait(), kChildPassed);
  expect_at_rest(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadReadersOnRecord,
    testing::Values(DeadReaders{"LaterReaderBesideALiveFirstReader", false, 1, true},
                    DeadReaders{"FirstReaderBesideALiveLaterReader", true, 1, true},
                    DeadReaders{"ReaderWithTwoReadLocksBesideALiveOne", false, 2, true},
                    DeadReaders{"LastReaderAlone", true, 2, false}),
    [](const testing::TestParamInfo<DeadReaders>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// What the churn's workers share: whether each is inside, and how far each got.
struct Churn {
  static constexpr int kWorkers = 8;
  std::atomic<int> reading[kWorkers];
  std::atomic<int> writing[kWorkers];
  std::atomic<long> pairs[kWorkers];
  std::atomic<int> violations;
  std::atomic<bool> stop;
};

int others_inside(const std::atomic<int> (&flags)[Churn::kWorkers], int self) {
  int inside = 0;
  for (int i = 0; i < Churn::kWorkers; ++i) {
    inside += i == self ? 0 : flags[i].load();
  }
  return inside;
}

// One worker of its own registration: reads mostly, writes sometimes, registers anew now and
// then, and checks at each lock that nobody is inside who must not be.
int churn_worker(Churn& c, int self, unsigned seed) {
  std::minstd_rand random(seed);
  LIB_SHARED_MEM_IFACE_HANDLE* own = nullptr;
  for (long op = 0; !c.stop.load(); ++op) {
    if (own == nullptr) {
      own = zrq_shared_memory_interface_register(kRegion, 64);
      if (own == nullptr) {
        return kChildNotRegistered;
      }
    }
    if (random() % 4 == 0) {
      zrq_shared_memory_interface_writer_lock(own, "churn-writer");
      c.writing[self] = 1;
      if (others_inside(c.reading, self) + others_inside(c.writing, self) != 0) {
        ++c.violations;
      }
      c.writing[self] = 0;
      zrq_shared_memory_interface_writer_unlock(own, "churn-writer");
    } else {
      zrq_shared_memory_interface_reader_lock(own, "churn-reader");
      c.reading[self] = 1;
      if (others_inside(c.writing, self) != 0) {
        ++c.violations;
      }
      c.reading[self] = 0;
      zrq_shared_memory_interface_reader_unlock(own, "churn-reader");
    }
    ++c.pairs[self];
    if (op % 64 == 63) {
      zrq_shared_memory_interface_unregister(own);
      own = nullptr;
    }
  }
  zrq_shared_memory_interface_unregister(own);
  return kChildPassed;
}

// Eight processes of the library lock as fast as they can while one after another is killed at
// a random point and `zrqsm recover` runs beside the survivors after each kill, or `zrqsm watch`
// runs throughout with no recovery by hand: never a writer beside another holder, never a
// refusal, the survivors keep going, and the region ends at rest.
// Where a traced unlock is stopped at the semop that gives the room back: at its entry, when
// that semop makes the give-back alone (the room found at 0 and not given back yet), or at its
// exit (given back, the room step not yet cleared).
enum class AtRoomGiveBack { entry_of_single_step, exit };

bool gives_room_back(pid_t pid, const __ptrace_syscall_info& call, bool& alone) {
  const std::uint64_t nr = call.entry.nr;
  bool semop_call = nr == SYS_semtimedop;
#if defined(SYS_semop)
  semop_call = semop_call || nr == SYS_semop;
#endif
#if defined(SYS_semtimedop_time64)
  semop_call = semop_call || nr == SYS_semtimedop_time64;
#endif
  std::array<sembuf, 4> ops{};
  const std::size_t count = call.entry.args[2];
  if (!semop_call || count == 0 || count > ops.size()) {
    return false;
  }
  iovec local{ops.data(), count * sizeof(sembuf)};
  iovec remote{std::bit_cast<void*>(static_cast<std::uintptr_t>(call.entry.args[1])),
               local.iov_len};
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len)) {
    return false;
  }
  alone = count == 1;
  return std::any_of(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(count),
                     [](const sembuf& op) { return op.sem_num == R && op.sem_op == 1; });
}

// Lets the traced child run to `at`. False when it ends first, or when its give-back is grouped
// and `at` asks for the single step.
bool run_to_room_give_back(pid_t pid, AtRoomGiveBack at) {
  int signal = 0;
  bool entered = false;
  for (;;) {
    int status = 0;
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFSTOPPED(status)) {
      return false;
    }
    signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
    __ptrace_syscall_info call{};
    if (signal != 0 || ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0) {
      continue;
    }
    if (entered && call.op == PTRACE_SYSCALL_INFO_EXIT) {
      return true;
    }
    bool alone = false;
    if (call.op == PTRACE_SYSCALL_INFO_ENTRY && gives_room_back(pid, call, alone)) {
      if (at == AtRoomGiveBack::exit) {
        entered = true;
      } else {
        return alone;
      }
    }
  }
}

// A child that registers its own handle, takes a read lock, opens `inside` and waits to be
// killed.
ChildProcess own_reader(Gate& inside) {
  return ChildProcess([&inside] {
    auto* own = zrq_shared_memory_interface_register(kRegion, 64);
    if (own == nullptr || zrq_shared_memory_interface_reader_lock(own, "killed-reader") != 0) {
      return kChildNotPrepared;
    }
    inside.open();
    pause();
    return kChildPassed;
  });
}

struct OwedRoom {
  const char* name;
  AtRoomGiveBack at;
};

void PrintTo(const OwedRoom& c, std::ostream* os) { *os << c.name; }

class RoomOwedByARunningLastReader : public Recover,
                                     public testing::WithParamInterface<OwedRoom> {};

// The last reader out owes the room until it has cleared its room step. A recovery beside it
// waits for that: a give-back beside its own would raise the room to 2, and leaving a room that
// it has given back already, and a reader since killed took, would stop the region for good.
// - found at 0: a first reader killed and counted out left the room to the last reader, which
//   found it at 0 and is about to give it back (the literal build's single steps);
// - given back: the last reader gave it back, and a first reader took it and was killed.
TEST_P(RoomOwedByARunningLastReader, IsLeftToItUntilItHasGivenItBack) {
  if (!tracing_works()) {
    GTEST_SKIP() << kNoTracing;
  }
  const OwedRoom c = GetParam();
  const bool foundAtZero = c.at == AtRoomGiveBack::entry_of_single_step;
  Registration r;
  Gate firstInside;
  std::optional<ChildProcess> first;
  if (foundAtZero) {
    first.emplace(own_reader(firstInside));
    ASSERT_TRUE(firstInside.wait());
  }
  LIB_SHARED_MEM_IFACE_HANDLE* own = nullptr;
  const pid_t last = start_traced(
      [&own] {
        own = zrq_shared_memory_interface_register(kRegion, 64);
        return own != nullptr && zrq_shared_memory_interface_reader_lock(own, "last-reader") == 0;
      },
      [&own] {
        return zrq_shared_memory_interface_reader_unlock(own, "last-reader") == ZRQSM_OK
                   ? kChildPassed
                   : kChildFailed;
      });
  ASSERT_NE(last, -1);
  if (foundAtZero) {
    kill(first->pid(), SIGKILL);
    first->wait();
    const Recovery countedOut = recover();
    ASSERT_EQ(countedOut.region["result"], "recovered") << countedOut.region.dump(2);
  }
  if (!run_to_room_give_back(last, c.at)) {
    ptrace(PTRACE_DETACH, last, nullptr, nullptr);  // it may hold the counter mutex
    EXPECT_EQ(wait_child(last), kChildPassed);
    GTEST_SKIP() << "this build gives the room back in one call with the counter mutex";
  }
  Gate takerInside;
  std::optional<ChildProcess> taker;
  if (!foundAtZero) {
    taker.emplace(own_reader(takerInside));
    ASSERT_TRUE(takerInside.wait());
    kill(taker->pid(), SIGKILL);
    taker->wait();
  }
  ASSERT_EQ(semctl(r.semId(), R, GETVAL), 0);

  // Only this thread traces the last reader, so the recovery runs beside it.
  auto recovery = std::async(std::launch::async, [] { return recover(); });
  std::this_thread::sleep_for(300ms);
  ptrace(PTRACE_DETACH, last, nullptr, nullptr);
  const Recovery done = recovery.get();
  EXPECT_EQ(wait_child(last), kChildPassed);
  EXPECT_EQ(done.status, 0) << done.region.dump(2);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_EQ(semctl(r.semId(), R, GETVAL), 1);
  expect_at_rest(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomOwedByARunningLastReader,
    testing::Values(OwedRoom{"FoundAtZero", AtRoomGiveBack::entry_of_single_step},
                    OwedRoom{"GivenBack", AtRoomGiveBack::exit}),
    [](const testing::TestParamInfo<OwedRoom>& info) { return info.param.name; });

class ChurnOfRandomKills : public Recover, public testing::WithParamInterface<bool> {};

TEST_P(ChurnOfRandomKills, IsRecoveredEveryTimeBesideTheSurvivors) {
  const bool watched = GetParam();
  const bool emulated = !std::string(ZRQSM_TOOL_EMULATOR).empty();
  const int kills = emulated ? 6 : 24;
  Registration r;
  std::optional<WatchRun> watch;
  if (watched) {
    watch.emplace();
    ASSERT_TRUE(watch->started()) << watch->err();
  }
  SharedMapping<Churn> churn;
  std::vector<std::unique_ptr<ChildProcess>> workers(Churn::kWorkers);
  std::minstd_rand random(20260810);
  const auto start = [&](int i) {
    workers[i] =
        std::make_unique<ChildProcess>([&churn, i, seed = static_cast<unsigned>(random())] {
          return churn_worker(*churn, i, seed);
        });
  };
  for (int i = 0; i < Churn::kWorkers; ++i) {
    start(i);
  }
  int refusals = 0;
  std::string refused;  // what each refusal said
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 20));
    const int victim = static_cast<int>(random() % Churn::kWorkers);
    kill(workers[victim]->pid(), SIGKILL);
    workers[victim]->wait();
    churn->reading[victim] = 0;  // it holds nothing any more that the check should see
    churn->writing[victim] = 0;
    std::string answer;
    if (!watched) {
      const Recovery done = recover();
      if (done.region["result"] == "refused") {
        ++refusals;
        refused += done.region.dump(2);
      }
      EXPECT_EQ(done.status, 0) << done.region.dump(2);
      answer = done.region.dump(2);
    }
    start(victim);
    const auto pairs = [&] {
      long all = 0;
      for (const std::atomic<long>& pair : churn->pairs) {
        all += pair;
      }
      return all;
    };
    const long before = pairs();
    ASSERT_TRUE(wait_until([&] { return pairs() > before + Churn::kWorkers; }))
        << "the survivors stopped after kill " << k << ": " << (watched ? watch->out() : answer);
  }
  churn->stop = true;
  for (auto& worker : workers) {
    EXPECT_EQ(worker->wait(), kChildPassed);
  }
  EXPECT_EQ(churn->violations, 0);
  if (watched) {
    // A recovery stopped by a step's re-check (a lock call passed meanwhile) is tried again;
    // only refusals count.
    refusals = static_cast<int>(watch->results("refused").size());
    refused = watch->out();
    EXPECT_EQ(watch->stop(SIGTERM), 0);
  }
  EXPECT_EQ(refusals, 0) << refused;
  expect_at_rest(r);
}

INSTANTIATE_TEST_SUITE_P(RecoveredBy, ChurnOfRandomKills, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Watch" : "RecoverAfterEachKill";
                         });

}  // namespace

namespace {

// A user who may not alter the region can neither read it nor take the guard of its record:
// the recovery says that it cannot read the region, and exits 1, never "absent" with 0.
TEST_F(Recover, UserWithoutAccessCannotReadTheRegionAndExitsOne) {
  Registration r;
  const key_t recordKey = ftok(ZRQSM_TEST_KEY_PATH, kRegion + 1);
  for (const int set : {r.semId(), semget(recordKey, 0, 0)}) {
    semid_ds facts{};
    union {
      int val;
      semid_ds* buf;
    } arg{};
    arg.buf = &facts;
    ASSERT_EQ(semctl(set, 0, IPC_STAT, arg), 0);
    facts.sem_perm.mode = 0600;
    ASSERT_EQ(semctl(set, 0, IPC_SET, arg), 0);
  }
  for (const int segment : {r.handle()->shmId, shmget(recordKey, 0, 0)}) {
    shmid_ds facts{};
    ASSERT_EQ(shmctl(segment, IPC_STAT, &facts), 0);
    facts.shm_perm.mode = 0600;
    ASSERT_EQ(shmctl(segment, IPC_SET, &facts), 0);
  }
  constexpr uid_t kNobody = 65534;
  const ToolResult result = run_tool({"recover", "1"}, kNobody);
  if (result.status == kChildCannotRunHere) {
    GTEST_SKIP() << "needs to run the tool as another user";
  }
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE((result.out + result.err).find("cannot read region 1: "), std::string::npos)
      << result.out << result.err;
  EXPECT_EQ(result.out.find("absent"), std::string::npos) << result.out;
}

}  // namespace

namespace {

// A writer died holding the write lock, and the last process then unregistered, taking the
// segment with it: the set stays with the room held for a region nobody has registered. It is
// orphaned: the holds go back, and the next registration finds the lock usable.
TEST_F(Recover, SetWhoseSegmentIsGoneWithLocksHeldIsRecoveredAsOrphaned) {
  auto* handle = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(handle, nullptr);
  const int semId = handle->semId;
  EXPECT_EQ(run_in_child([] {
              auto* own = zrq_shared_memory_interface_register(kRegion, 64);
              if (own == nullptr || zrq_shared_memory_interface_writer_lock(own, "dies") != 0) {
                return kChildFailed;
              }
              _exit(kChildPassed);  // dies holding the write lock
            }),
            kChildPassed);
  zrq_shared_memory_interface_unregister(handle);
  ASSERT_EQ(find_segment(), -1);
  ASSERT_EQ(semctl(semId, SEMA_NO_ACCESSING, GETVAL), 0);

  const Recovery done = recover();
  EXPECT_EQ(done.status, 0) << done.region.dump(2);
  EXPECT_EQ(done.region["result"], "recovered") << done.region.dump(2);
  EXPECT_EQ(semaphore_values(semId), settled_semaphores());
  Registration again;
  ASSERT_NE(again.handle(), nullptr);
  EXPECT_EQ(zrq_shared_memory_interface_writer_lock_timed(again.handle(), "after", 1000), ZRQSM_OK);
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(again.handle(), "after"), ZRQSM_OK);
}

}  // namespace
