// Faults from outside the library: signals without restart, processes killed mid-lock, the
// semaphore set and the segment removed behind the lockers' backs. What the others see must be
// what the library promises: exclusion holds, a held lock stays held, and no call hangs.
#include "lock_scenario.hpp"
#include "region_fixture.hpp"
#include "test_support.hpp"
#include "torture/torture_run.hpp"

#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

using namespace zrqsm_test;

namespace {

using Handle = LIB_SHARED_MEM_IFACE_HANDLE;
constexpr const char* kCaller = "faults_test";
constexpr std::array<int, 5> kAllFree = {1, 1, 1, 1, 1};

int kill_and_reap(ChildProcess& child) {
  kill(child.pid(), SIGKILL);
  return child.wait();
}

// A child that registers, runs `body` with its own handle and exits with what body returns.
ChildProcess start_locker(const std::function<int(Handle*)>& body) {
  return ChildProcess([body] {
    Handle* h = zrq_shared_memory_interface_register(kRegion, 64);
    return h == nullptr ? kChildNotRegistered : body(h);
  });
}

// A child that takes a lock, tells the parent so, and then stays until it is killed.
ChildProcess start_holder(std::int32_t (*lock)(Handle*, const char*), Gate& held) {
  return start_locker([lock, &held](Handle* h) {
    if (lock(h, kCaller) != ZRQSM_OK) {
      return kChildFailed;
    }
    held.open();
    while (true) {
      pause();
    }
  });
}

int try_lock_result(Handle* h) {
  return result_status(zrq_shared_memory_interface_writer_try_lock(h, kCaller));
}

// The parent is registered first, so the region exists before any child starts; each child
// registers on its own.
class Faults : public RegisteredRegionTest {
 protected:
  [[nodiscard]] int semId() const { return handle_->semId; }
  [[nodiscard]] LIB_SHARED_MEM_IFACE_STATS stats() const {
    LIB_SHARED_MEM_IFACE_STATS s{};
    zrq_shared_memory_interface_get_stats(handle_, &s);
    return s;
  }
};

// The torture registers its own region with its own data area, so it runs without the fixture.
TEST(SignalStorm, DuringTortureExclusionHoldsAndOnlyTheReaderTurnstileIsInterrupted) {
  zrqsm_torture::Options options;
  options.readers = 6;
  options.writers = 3;
  options.seconds = 3;
  options.signals = true;
  const zrqsm_torture::Outcome outcome = zrqsm_torture::run(options);
  for (const std::string& failure : outcome.failures) {
    ADD_FAILURE() << failure;
  }
  EXPECT_GT(outcome.signalsSent, 0U);
  EXPECT_GT(outcome.totals.writes, 0U);
  EXPECT_GT(outcome.totals.reads, 0U);
}

TEST_F(Faults, ReaderKilledAtTheTurnstileLeavesNoTraceInTheSemaphores) {
  Gate readerIn;
  Gate readerOut;
  ChildProcess reader = start_locker([&](Handle* h) {
    if (zrq_shared_memory_interface_reader_lock(h, kCaller) != ZRQSM_OK) return kChildFailed;
    readerIn.open();
    readerOut.wait();
    return result_status(zrq_shared_memory_interface_reader_unlock(h, kCaller));
  });
  ASSERT_TRUE(readerIn.wait());
  // A writer waits for the reader inside and keeps the turnstile meanwhile.
  ChildProcess writer = start_locker([](Handle* h) {
    if (zrq_shared_memory_interface_writer_lock(h, kCaller) != ZRQSM_OK) return kChildFailed;
    return result_status(zrq_shared_memory_interface_writer_unlock(h, kCaller));
  });
  ASSERT_TRUE(wait_for_waiters(semId(), SEMA_NO_ACCESSING, 1));
  ChildProcess victim = start_locker(
      [](Handle* h) { return result_status(zrq_shared_memory_interface_reader_lock(h, kCaller)); });
  ASSERT_TRUE(wait_for_waiters(semId(), SEMA_NO_WAITING, 1));

  EXPECT_EQ(kill_and_reap(victim), 128 + SIGKILL);
  EXPECT_EQ(semctl(semId(), SEMA_NO_WAITING, GETNCNT), 0);
  EXPECT_EQ(semaphore_values(semId()), (std::array<int, 5>{0, 0, 1, 1, 1}));

  readerOut.open();
  EXPECT_EQ(reader.wait(), result_status(ZRQSM_OK));
  EXPECT_EQ(writer.wait(), result_status(ZRQSM_OK));
  EXPECT_EQ(semaphore_values(semId()), kAllFree);
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(area().writerActive, 0U);
}

TEST_F(Faults, ReaderKilledInsideKeepsTheRoomTakenButOtherReadersStillPass) {
  Gate held;
  ChildProcess victim = start_holder(zrq_shared_memory_interface_reader_lock, held);
  ASSERT_TRUE(held.wait());
  EXPECT_EQ(kill_and_reap(victim), 128 + SIGKILL);
  EXPECT_EQ(area().readerCount, 1U);
  EXPECT_EQ(semaphore_values(semId()), (std::array<int, 5>{1, 0, 1, 1, 1}));

  // A later reader counts in beside the dead one, so it skips the room and gets through.
  ChildProcess laterReader = start_locker([](Handle* h) {
    const std::int32_t locked = zrq_shared_memory_interface_reader_lock(h, kCaller);
    const std::int32_t unlocked = zrq_shared_memory_interface_reader_unlock(h, kCaller);
    zrq_shared_memory_interface_unregister(h);
    return locked == ZRQSM_OK && unlocked == ZRQSM_OK ? kChildPassed : kChildFailed;
  });
  EXPECT_EQ(laterReader.wait(), kChildPassed);
  EXPECT_EQ(area().readerCount, 1U);

  // A try-lock does not refuse for readers: it waits in its writer lock for the room, and
  // every other try-lock is refused meanwhile.
  ChildProcess tryLocker = start_locker(try_lock_result);
  ASSERT_TRUE(wait_for_waiters(semId(), SEMA_NO_ACCESSING, 1));
  EXPECT_EQ(start_locker(try_lock_result).wait(), result_status(ZRQSM_TRY_REFUSED));
  EXPECT_EQ(semaphore_values(semId()), (std::array<int, 5>{0, 0, 1, 0, 1}));
  EXPECT_EQ(kill_and_reap(tryLocker), 128 + SIGKILL);
}

TEST_F(Faults, WriterKilledInsideKeepsTheLockUntilAnyUnlockGivesItBack) {
  Gate held;
  ChildProcess victim = start_holder(zrq_shared_memory_interface_writer_lock, held);
  ASSERT_TRUE(held.wait());
  EXPECT_EQ(kill_and_reap(victim), 128 + SIGKILL);
  EXPECT_EQ(area().writerActive, 1U);
  EXPECT_EQ(semaphore_values(semId()), (std::array<int, 5>{1, 0, 1, 1, 1}));

  EXPECT_EQ(start_locker(try_lock_result).wait(), result_status(ZRQSM_TRY_REFUSED));
  EXPECT_EQ(stats().writerTryBusy, 1U);

  const auto lockThenUnlock = [](std::int32_t (*lock)(Handle*, const char*),
                                 std::int32_t (*unlock)(Handle*, const char*)) {
    return start_locker([lock, unlock](Handle* h) {
      const std::int32_t locked = lock(h, kCaller);
      const std::int32_t unlocked = unlock(h, kCaller);
      return locked == ZRQSM_OK && unlocked == ZRQSM_OK ? kChildPassed : kChildFailed;
    });
  };
  // The first reader waits for the room, holding the turnstile; a writer queues behind it.
  ChildProcess reader = lockThenUnlock(zrq_shared_memory_interface_reader_lock,
                                       zrq_shared_memory_interface_reader_unlock);
  ASSERT_TRUE(wait_for_waiters(semId(), SEMA_NO_ACCESSING, 1));
  ChildProcess writer = lockThenUnlock(zrq_shared_memory_interface_writer_lock,
                                       zrq_shared_memory_interface_writer_unlock);
  ASSERT_TRUE(wait_for_waiters(semId(), SEMA_NO_WAITING, 1));

  // Any caller's unlock ends the dead writer's hold.
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(handle_, kCaller), ZRQSM_OK);
  EXPECT_EQ(reader.wait(), kChildPassed);
  EXPECT_EQ(writer.wait(), kChildPassed);
  EXPECT_EQ(semaphore_values(semId()), kAllFree);
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(area().writerActive, 0U);
  EXPECT_EQ(stats().writerUnlockBefore, 0U);
}

// One kind of wait that a removal of the set must end: the parent holds `held`, the child
// blocks on it in `call`, and the set goes away under it.
struct BlockedWait {
  const char* name;
  int held;
  std::int32_t (*prepare)(Handle*, const char*);  // taken before the parent holds `held`
  std::function<int(Handle*)> call;
  int expectedExit;
  std::uint32_t readersAfter;  // readerCount once the call has returned
};

void PrintTo(const BlockedWait& w, std::ostream* os) { *os << w.name; }

std::function<int(Handle*)> result_of(std::int32_t (*op)(Handle*, const char*)) {
  return [op](Handle* h) { return result_status(op(h, kCaller)); };
}

int registration_refused(Handle*) {
  return zrq_shared_memory_interface_register(kRegion, 64) == nullptr ? kChildPassed : kChildFailed;
}

int unregistration_returns(Handle* h) {
  zrq_shared_memory_interface_unregister(h);
  return kChildPassed;
}

const BlockedWait kBlockedWaits[] = {
    {"ReaderAtTurnstile", SEMA_NO_WAITING, nullptr,
     result_of(zrq_shared_memory_interface_reader_lock), result_status(ZRQSM_SEMAPHORE_FAILED), 0},
    {"ReaderAtCounterMutex", SEMA_COUNTER_MUTEX, nullptr,
     result_of(zrq_shared_memory_interface_reader_lock), result_status(ZRQSM_SEMAPHORE_FAILED), 0},
    {"FirstReaderAtRoom", SEMA_NO_ACCESSING, nullptr,
     result_of(zrq_shared_memory_interface_reader_lock), result_status(ZRQSM_SEMAPHORE_FAILED), 0},
    {"ReaderUnlockAtCounterMutex", SEMA_COUNTER_MUTEX, zrq_shared_memory_interface_reader_lock,
     result_of(zrq_shared_memory_interface_reader_unlock), result_status(ZRQSM_SEMAPHORE_FAILED),
     1},
    {"WriterAtTurnstile", SEMA_NO_WAITING, nullptr,
     result_of(zrq_shared_memory_interface_writer_lock), result_status(ZRQSM_SEMAPHORE_FAILED), 0},
    {"WriterAtRoom", SEMA_NO_ACCESSING, nullptr, result_of(zrq_shared_memory_interface_writer_lock),
     result_status(ZRQSM_SEMAPHORE_FAILED), 0},
    {"WriterAtCounterMutex", SEMA_COUNTER_MUTEX, nullptr,
     result_of(zrq_shared_memory_interface_writer_lock), result_status(ZRQSM_SEMAPHORE_FAILED), 0},
    {"TryLockAtCounterMutex", SEMA_COUNTER_MUTEX, nullptr,
     result_of(zrq_shared_memory_interface_writer_try_lock), result_status(ZRQSM_SEMAPHORE_FAILED),
     0},
    {"TryLockAtRoom", SEMA_NO_ACCESSING, nullptr,
     result_of(zrq_shared_memory_interface_writer_try_lock), result_status(ZRQSM_SEMAPHORE_FAILED),
     0},
    {"WriterUnlockAtCounterMutex", SEMA_COUNTER_MUTEX, zrq_shared_memory_interface_writer_lock,
     result_of(zrq_shared_memory_interface_writer_unlock), result_status(ZRQSM_SEMAPHORE_FAILED),
     0},
    {"RegistrationAtLibMgr", SEMA_LIB_MGR, nullptr, registration_refused, kChildPassed, 0},
    {"UnregistrationAtLibMgr", SEMA_LIB_MGR, nullptr, unregistration_returns, kChildPassed, 0},
    {"UnregistrationReleasingReadLocks", SEMA_COUNTER_MUTEX,
     zrq_shared_memory_interface_reader_lock, unregistration_returns, kChildPassed, 1},
};

class SetRemovedWhileBlocked : public Faults, public testing::WithParamInterface<BlockedWait> {};

TEST_P(SetRemovedWhileBlocked, CallReturnsWithoutHanging) {
  const BlockedWait& w = GetParam();
  Gate ready;
  Gate go;
  ChildProcess child = start_locker([&](Handle* h) {
    if (w.prepare != nullptr && w.prepare(h, kCaller) != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    ready.open();
    go.wait();
    return w.call(h);
  });
  ASSERT_TRUE(ready.wait());
  ASSERT_TRUE(take_semaphore(semId(), w.held));
  go.open();
  ASSERT_TRUE(wait_for_waiters(semId(), w.held, 1)) << w.name;
  ASSERT_EQ(semctl(semId(), 0, IPC_RMID), 0);

  EXPECT_EQ(child.wait(), w.expectedExit);
  EXPECT_EQ(area().readerCount, w.readersAfter);
  // Every call on the removed set returns as well; the try-lock is refused.
  EXPECT_EQ(zrq_shared_memory_interface_reader_lock(handle_, kCaller), ZRQSM_SEMAPHORE_FAILED);
  EXPECT_EQ(zrq_shared_memory_interface_writer_lock(handle_, kCaller), ZRQSM_SEMAPHORE_FAILED);
  EXPECT_EQ(zrq_shared_memory_interface_writer_try_lock(handle_, kCaller), ZRQSM_TRY_REFUSED);
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(handle_, kCaller), ZRQSM_SEMAPHORE_FAILED);
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfWait, SetRemovedWhileBlocked, testing::ValuesIn(kBlockedWaits),
                         [](const testing::TestParamInfo<BlockedWait>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Faults, SegmentRemovedFromOutsideStaysUsableAndTheNextRegionIsFresh) {
  Handle* second = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(shmctl(handle_->shmId, IPC_RMID, nullptr), 0);

  // Both attachments keep the memory, and the lock over it still works.
  EXPECT_EQ(zrq_shared_memory_interface_writer_lock(handle_, kCaller), ZRQSM_OK);
  std::memcpy(handle_->pData, "still here", 11);
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(handle_, kCaller), ZRQSM_OK);
  EXPECT_EQ(zrq_shared_memory_interface_reader_lock(second, kCaller), ZRQSM_OK);
  EXPECT_STREQ(static_cast<const char*>(second->pData), "still here");
  EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(second, kCaller), ZRQSM_OK);

  // The segment is gone once the last detach has happened, so asking for its status fails.
  zrq_shared_memory_interface_unregister(second);
  EXPECT_EQ(log_.text(), "");
  const int oldShmId = handle_->shmId;
  zrq_shared_memory_interface_unregister(handle_);
  handle_ = nullptr;
  EXPECT_EQ(log_.text(), std::string(kTag) + "shmctl failed: " + std::strerror(EINVAL) + "\n");

  CapturedLog freshLog;
  handle_ = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(handle_, nullptr) << freshLog.text();
  EXPECT_EQ(handle_->created, 1);
  EXPECT_NE(handle_->shmId, oldShmId);
  EXPECT_EQ(stats().writerLock, 0U);
  EXPECT_EQ(static_cast<const char*>(handle_->pData)[0], '\0');
  EXPECT_EQ(semaphore_values(semId()), kAllFree);
}

}  // namespace
