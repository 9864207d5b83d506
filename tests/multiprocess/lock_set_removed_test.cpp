// A semaphore set removed from outside: every wait on it fails for good. No lock operation may
// then count itself as holding the lock; each signals the semaphores it waited for and reports -2.
#include "lock_calls.hpp"
#include "lock_scenario.hpp"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace zrqsm_test;

namespace {

class LockSetRemoved : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(region_.handle(), nullptr) << log_.text(); }

  void remove_set() { ASSERT_EQ(semctl(region_.semId(), 0, IPC_RMID), 0) << std::strerror(errno); }

  CapturedLog log_;
  Registration region_;
};

// One error line: its text up to the system's error text, and the error it carries.
struct LogLine {
  const char* text;
  int error;
};

std::string tagged(const std::vector<LogLine>& lines) {
  std::string out;
  for (const LogLine& line : lines) {
    out += std::string(kTag) + line.text + std::strerror(line.error) + "\n";
  }
  return out;
}

// A lock call that blocks, where it blocks, and the lines it writes once the set is gone: the
// failed wait (EIDRM), then one failed signal (EINVAL) for each semaphore it signals again.
struct Waiter {
  LockOperation lock;
  int sema;
  std::vector<LogLine> log;
};

struct BlockedScenario {
  const char* name;
  bool holderWrites;
  std::vector<Waiter> waiters;  // started in this order, each blocked before the next
};

void PrintTo(const BlockedScenario& c, std::ostream* os) { *os << c.name; }

class BlockedWhenTheSetGoes : public LockSetRemoved,
                              public testing::WithParamInterface<BlockedScenario> {};

TEST_P(BlockedWhenTheSetGoes, EveryWaiterGivesBackWhatItHoldsAndReturnsMinusTwo) {
  const BlockedScenario& c = GetParam();
  LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
  ASSERT_EQ(c.holderWrites ? zrq_shared_memory_interface_writer_lock(h, "holder")
                           : zrq_shared_memory_interface_reader_lock(h, "holder"),
            ZRQSM_OK);

  std::vector<ChildProcess> waiters;
  int blockedAt[LIB_SHARED_MEM_IFACE_SEMA_COUNT] = {};
  for (const Waiter& w : c.waiters) {
    waiters.emplace_back([this, h, &w] {
      const std::int32_t locksBefore = h->readerLocks;
      const std::int32_t result = w.lock(h, "waiter");
      // The child's copy of the captured log holds its own lines only.
      const std::string logged = log_.text();
      if (logged != tagged(w.log)) {
        std::fprintf(stderr, "the waiter wrote:\n%s", logged.c_str());
        return kChildFailed;
      }
      // A reader that failed must not keep a read lock on its handle either.
      return h->readerLocks == locksBefore ? result_status(result) : kChildFailed;
    });
    ASSERT_TRUE(blocks_on(waiters.back(), region_.semId(), w.sema, ++blockedAt[w.sema]));
  }

  remove_set();
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    EXPECT_EQ(waiters[i].wait(), result_status(ZRQSM_SEMAPHORE_FAILED)) << "waiter " << i;
  }
  // The shared counters show only the holder.
  EXPECT_EQ(region_.area().readerCount, c.holderWrites ? 0U : 1U);
  EXPECT_EQ(region_.area().writerActive, c.holderWrites ? 1U : 0U);
}

const LogLine kRoomWaitFailed = {"OP P on 1 failed: ", EIDRM};
const LogLine kTurnstileWaitFailed = {"OP P on 0 failed: ", EIDRM};
const LogLine kGivenBack = {"OP V failed: ", EINVAL};

const BlockedScenario kBlockedScenarios[] = {
    // Signals the turnstile.
    {"WriterWaitingForTheRoom",
     false,
     {{zrq_shared_memory_interface_writer_lock, SEMA_NO_ACCESSING, {kRoomWaitFailed, kGivenBack}}}},
    // Signals the turnstile, then SEMA_TRY_WR_LOCK.
    {"TryLockWaitingInItsWriterLock",
     false,
     {{zrq_shared_memory_interface_writer_try_lock,
       SEMA_NO_ACCESSING,
       {kRoomWaitFailed, kGivenBack, kGivenBack}}}},
    // Counts itself out under the counter mutex, then signals the turnstile.
    {"FirstReaderWaitingForTheRoom",
     true,
     {{zrq_shared_memory_interface_reader_lock,
       SEMA_NO_ACCESSING,
       {kRoomWaitFailed, {"OP P on 2 failed: ", EINVAL}, kGivenBack}}}},
    // Those at the turnstile hold nothing.
    {"ReaderAndWriterAtTheTurnstile",
     false,
     {{zrq_shared_memory_interface_writer_lock, SEMA_NO_ACCESSING, {kRoomWaitFailed, kGivenBack}},
      {zrq_shared_memory_interface_reader_lock, SEMA_NO_WAITING, {kTurnstileWaitFailed}},
      {zrq_shared_memory_interface_writer_lock, SEMA_NO_WAITING, {kTurnstileWaitFailed}}}},
};

INSTANTIATE_TEST_SUITE_P(, BlockedWhenTheSetGoes, testing::ValuesIn(kBlockedScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Each lock call on a set that is already gone.
class OperationOnARemovedSet : public LockSetRemoved,
                               public testing::WithParamInterface<LockCallOnMissingSet> {};

TEST_P(OperationOnARemovedSet, FailsWithoutTakingTheLock) {
  const LockCallOnMissingSet& c = GetParam();
  remove_set();
  EXPECT_EQ(c.call(region_.handle(), "caller"), c.result);
  EXPECT_EQ(log_.text(), std::string(kTag) + c.line + std::strerror(EINVAL) + "\n");
  EXPECT_EQ(region_.area().readerCount, 0U);
  EXPECT_EQ(region_.area().writerActive, 0U);
  EXPECT_EQ(region_.handle()->readerLocks, 0);
}

INSTANTIATE_TEST_SUITE_P(, OperationOnARemovedSet, testing::ValuesIn(kLockCallsOnMissingSet),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
