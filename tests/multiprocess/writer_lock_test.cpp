// Writer lock, try-lock and unlock: the active-writer flag, the room lock a writer holds, the
// statistics and the caller's trace; and the handle checks of all five lock operations.
#include "lock_scenario.hpp"

#include <gtest/gtest.h>

using namespace zrqsm_test;

namespace {

// Trace records are looked up by caller name, so this default has to differ from the other names
// used below ("holder", "reader", "second"); otherwise one caller's counts would land in another's
// record.
constexpr const char* kWriter = "writer_lock_test";

// Gives each test its own registration with the log captured around it. Members are constructed in
// declaration order and destroyed in reverse, so log_ must stay above region_: it is then already
// capturing when the region is registered and still there when region_ is torn down.
class WriterLock : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use the handle
  // without checking it again.
  void SetUp() override { ASSERT_NE(region_.handle(), nullptr) << log_.text(); }

  // Looks the record up anew on each call, so an expectation sees the area's current state. A
  // missing record is reported as a non-fatal failure, because ASSERT macros cannot be used in a
  // function that returns a value.
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO& record(const char* name = kWriter) {
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* found = writer_record(region_.area(), name);
    if (found == nullptr) {
      ADD_FAILURE() << "no writer record for " << name;
      // Static because a reference to it is returned; its zeros let the caller's remaining
      // expectations run instead of dereferencing null.
      static const LIB_SHARED_MEM_IFACE_DEBUG_INFO none{};
      return none;
    }
    return *found;
  }

  CapturedLog log_;
  Registration region_;
};

TEST_F(WriterLock, LockMakesTheCallerTheActiveWriterUntilItUnlocks) {
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(region_.handle(), kWriter), ZRQSM_OK);
  EXPECT_EQ(region_.area().writerActive, 1U);
  // The argument is the value expected of the room semaphore: 0 while someone is inside, 1 when
  // the room is free, which is also what the call without an argument expects after the unlock.
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0));
  EXPECT_EQ(region_.stats().writerLock, 1U);
  EXPECT_EQ(record().lockCnt, 1U);
  // While the lock is held, the third slot names the room semaphore; the unlock sets it back to
  // none.
  EXPECT_EQ(semas_of(record()), (Semas{kNone, kNone, SEMA_NO_ACCESSING, kNone}));

  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(region_.handle(), kWriter), ZRQSM_OK);
  EXPECT_EQ(region_.area().writerActive, 0U);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  EXPECT_EQ(region_.stats().writerUnlock, 1U);
  EXPECT_EQ(region_.stats().writerUnlockBefore, 0U);
  EXPECT_EQ(record().unlockCnt, 1U);
  EXPECT_EQ(semas_of(record()), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(WriterLock, TryLockOnAFreeRegionTakesTheLock) {
  ASSERT_EQ(zrq_shared_memory_interface_writer_try_lock(region_.handle(), kWriter), ZRQSM_OK);
  EXPECT_EQ(region_.area().writerActive, 1U);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0));
  EXPECT_EQ(region_.stats().writerTryCnt, 1U);
  EXPECT_EQ(region_.stats().writerTrySucc, 1U);
  EXPECT_EQ(region_.stats().writerTryBusy, 0U);
  // A successful try-lock counts twice over: as a try that succeeded and as an ordinary writer
  // lock.
  EXPECT_EQ(region_.stats().writerLock, 1U);
  EXPECT_EQ(record().tryCnt, 1U);
  EXPECT_EQ(record().lockCnt, 1U);
  EXPECT_EQ(record().busyCnt, 0U);
  EXPECT_EQ(semas_of(record()), (Semas{kNone, kNone, SEMA_NO_ACCESSING, kNone}));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(WriterLock, TryLockIsRefusedAtOnceWhileAnotherProcessHoldsTheLock) {
  // Without undo the lock stays held after the holder has ended.
  ASSERT_EQ(
      run_in_child([&] {
        return result_status(zrq_shared_memory_interface_writer_lock(region_.handle(), "holder"));
      }),
      result_status(ZRQSM_OK));

  EXPECT_EQ(zrq_shared_memory_interface_writer_try_lock(region_.handle(), kWriter),
            ZRQSM_TRY_REFUSED);
  EXPECT_EQ(region_.area().writerActive, 1U);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0));
  EXPECT_EQ(region_.stats().writerTryCnt, 1U);
  EXPECT_EQ(region_.stats().writerTryBusy, 1U);
  EXPECT_EQ(region_.stats().writerTrySucc, 0U);
  // This one lock is the holder's; the refused try adds none.
  EXPECT_EQ(region_.stats().writerLock, 1U);
  EXPECT_EQ(record().tryCnt, 1U);
  EXPECT_EQ(record().busyCnt, 1U);
  EXPECT_EQ(record().lockCnt, 0U);
  // A refusal because of an active writer leaves no semaphore in the caller's trace, unlike the
  // refusal in the next test.
  EXPECT_EQ(semas_of(record()), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(WriterLock, TryLockWaitsForTheReadersInsideAndRefusesOtherTryLocksMeanwhile) {
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(region_.handle(), "reader"), ZRQSM_OK);
  ChildProcess trying([&] {
    const std::int32_t result =
        zrq_shared_memory_interface_writer_try_lock(region_.handle(), kWriter);
    // Only the reader's leaving may let it in.
    return region_.area().readerCount == 0 ? result_status(result) : 1;
  });
  // The child must be seen waiting for the room before the second try-lock is made. Without this
  // step the second call could come first, take SEMA_TRY_WR_LOCK itself and then wait for a reader
  // that this same process holds.
  ASSERT_TRUE(blocks_on(trying, region_.semId(), SEMA_NO_ACCESSING));

  // It keeps SEMA_TRY_WR_LOCK while it waits: a second try-lock cannot take it, and since no
  // writer is active yet, that refusal is no busy one.
  EXPECT_EQ(semaphore_values(region_.semId())[SEMA_TRY_WR_LOCK], 0);
  EXPECT_EQ(zrq_shared_memory_interface_writer_try_lock(region_.handle(), "second"),
            ZRQSM_TRY_REFUSED);
  EXPECT_EQ(region_.stats().writerTryBusy, 0U);
  EXPECT_EQ(record("second").busyCnt, 0U);
  // The first slot still names the semaphore that could not be taken, so the trace shows where
  // this caller was turned away.
  EXPECT_EQ(semas_of(record("second")), (Semas{SEMA_TRY_WR_LOCK, kNone, kNone, kNone}));

  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(region_.handle(), "reader"), ZRQSM_OK);
  EXPECT_EQ(trying.wait(), result_status(ZRQSM_OK));
  EXPECT_EQ(region_.area().writerActive, 1U);
  // Two tries, one success and no busy count: the second caller's refusal shows up only as the
  // difference between tries and successes.
  EXPECT_EQ(region_.stats().writerTryCnt, 2U);
  EXPECT_EQ(region_.stats().writerTrySucc, 1U);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0));

  // Any caller's unlock ends the hold.
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(region_.handle(), "second"), ZRQSM_OK);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  EXPECT_EQ(log_.text(), "");
}

// A stray unlock succeeds and is counted, but must not raise the room semaphore: at 2 it would let
// two writers in at once.
TEST_F(WriterLock, UnlockWithoutAnActiveWriterLeavesTheRoomAtOne) {
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(region_.handle(), kWriter), ZRQSM_OK);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  EXPECT_EQ(region_.stats().writerUnlockBefore, 1U);
  EXPECT_EQ(record().unlockCnt, 1U);
  EXPECT_EQ(semas_of(record()), (Semas{kNone, kNone, kNone, kNone}));

  // A second unlock after a real one is just as stray.
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(region_.handle(), kWriter), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(region_.handle(), kWriter), ZRQSM_OK);
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(region_.handle(), kWriter), ZRQSM_OK);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  // Stray unlocks count in both statistics: stray, real, stray gives 3 unlocks, 2 of them without
  // an active writer.
  EXPECT_EQ(region_.stats().writerUnlock, 3U);
  EXPECT_EQ(region_.stats().writerUnlockBefore, 2U);
  EXPECT_EQ(log_.text(), "");
}

// Every lock operation refuses a null handle and one without management area before it touches
// a semaphore, a counter or the log.
struct NamedOperation {
  const char* name;
  // The five operations share one signature, handle and caller name, so a single test body can run
  // them all.
  LockOperation call;
};

const NamedOperation kOperations[] = {
    {"ReaderLock", zrq_shared_memory_interface_reader_lock},
    {"ReaderUnlock", zrq_shared_memory_interface_reader_unlock},
    {"WriterLock", zrq_shared_memory_interface_writer_lock},
    {"WriterTryLock", zrq_shared_memory_interface_writer_try_lock},
    {"WriterUnlock", zrq_shared_memory_interface_writer_unlock},
};

// GoogleTest finds this by argument-dependent lookup and prints the operation's name for a
// parameter instead of the struct's raw bytes.
void PrintTo(const NamedOperation& o, std::ostream* os) { *os << o.name; }

// WriterLock already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LockHandleCheck : public WriterLock, public testing::WithParamInterface<NamedOperation> {};

TEST_P(LockHandleCheck, RefusesNullHandleAndMissingManagementArea) {
  EXPECT_EQ(GetParam().call(nullptr, kWriter), ZRQSM_NULL_HANDLE);

  // A copy of a live handle whose area is gone, still naming the region's semaphore set.
  LIB_SHARED_MEM_IFACE_HANDLE detached = *region_.handle();
  // Only the copy loses its pointer; region_ keeps its own for the checks below and for teardown.
  detached.pManagment = nullptr;
  EXPECT_EQ(GetParam().call(&detached, kWriter), ZRQSM_NO_MANAGEMENT_AREA);

  // The copy still carries a valid semId, so an operation that went on to the semaphores before
  // checking the area would change these values.
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  const LIB_SHARED_MEM_IFACE_STATS untouched{};
  // The region is new to this test, so its statistics start at zero and a single counted call
  // would break the comparison.
  EXPECT_EQ(std::memcmp(&region_.stats(), &untouched, sizeof untouched), 0);
  EXPECT_EQ(writer_record(region_.area(), kWriter), nullptr);
  // Both kinds of record are checked because the table mixes reader and writer operations.
  EXPECT_EQ(reader_record(region_.area(), kWriter), nullptr);
  EXPECT_EQ(log_.text(), "");
}

// The names become test name suffixes, so each table entry needs a unique one made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(, LockHandleCheck, testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
