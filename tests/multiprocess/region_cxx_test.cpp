// The C++ interface: a region object's registration and unregistration, its locks under the
// standard guards across processes, and the exceptions it throws.
#include "lock_scenario.hpp"
#include "region_cxx17_check.hpp"

#include <zrqsm.hpp>

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <system_error>

using namespace zrqsm_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kParent = "parent";
constexpr const char* kChild = "child";

// The standard guards unlock in their destructors, where an exception would end the program.
static_assert(noexcept(std::declval<zrqsm::region&>().unlock()));
static_assert(noexcept(std::declval<zrqsm::region&>().unlock_shared()));

class Region : public testing::Test {
 protected:
  // The area lies in the shared segment, so the counts read here include what child processes did
  // to them.
  [[nodiscard]] const LIB_SHARED_MEM_IFACE_MANAGMENT& area() const {
    return *region_.native_handle()->pManagment;
  }
  [[nodiscard]] int semId() const { return region_.native_handle()->semId; }

  CapturedLog log_;
  // Declared after log_, so the region is registered while the log is captured and unregistered
  // before log_ goes.
  zrqsm::region region_{zrqsm::region_id::one, 256, kParent};
};

// What the parent holds under a guard, and what a child's guards then get.
struct GuardCase {
  const char* name;
  bool parentWrites;
  // Whether the child's timed shared lock succeeds; its write locks must fail in every case.
  bool childMayRead;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class RegionGuards : public Region, public testing::WithParamInterface<GuardCase> {};

// The parent takes one lock and keeps it while the child tries all of its own. The state is
// checked twice: with the parent's lock still held, to show that the child left nothing behind,
// and again after its release.
TEST_P(RegionGuards, ExcludeOrShareAcrossProcesses) {
  const GuardCase& c = GetParam();
  // Both guards start without a lock and only the one the case asks for takes it; the other then
  // has nothing to unlock when it is destroyed.
  std::unique_lock<zrqsm::region> writing(region_, std::defer_lock);
  std::shared_lock<zrqsm::region> reading(region_, std::defer_lock);
  c.parentWrites ? writing.lock() : reading.lock();

  ChildProcess child([this, &c] {
    zrqsm::lock_view view = region_.as(kChild);
    {
      // This guard sits in a block of its own so that a read lock the child did get is gone before
      // the write tries below. Otherwise they could fail because of the child itself rather than
      // the parent.
      const std::shared_lock<zrqsm::lock_view> shared(view, 100ms);
      if (shared.owns_lock() != c.childMayRead) {
        return kChildFailed;
      }
    }
    // Neither waits: not for the writer, nor for the readers inside.
    const std::unique_lock<zrqsm::lock_view> tried(view, std::try_to_lock);
    const std::unique_lock<zrqsm::lock_view> timed(view, 100ms);
    return tried.owns_lock() || timed.owns_lock() ? kChildFailed : kChildPassed;
  });
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores(0));
  // When the parent reads, the child's own read lock has come and gone by now, so the count is
  // back at 1, the parent alone.
  EXPECT_EQ(area().readerCount, c.parentWrites ? 0U : 1U);
  // The child tried to write in both cases, so its writer record exists and can be dereferenced;
  // it must name no semaphore after the failed tries.
  EXPECT_EQ(semas_of(*writer_record(area(), kChild)), (Semas{kNone, kNone, kNone, kNone}));

  c.parentWrites ? writing.unlock() : reading.unlock();
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(area().writerActive, 0U);
}

const GuardCase kGuardCases[] = {
    {"WriteLockExcludesEveryone", true, false},
    {"ReadLockIsShared", false, true},
};

INSTANTIATE_TEST_SUITE_P(, RegionGuards, testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Region, BlockingGuardWaitsForTheHolderInAnotherProcess) {
  std::unique_lock<zrqsm::region> writing(region_);
  ChildProcess child([this] {
    zrqsm::lock_view view = region_.as(kChild);
    const std::scoped_lock<zrqsm::lock_view> lock(view);
    // 14 characters and the terminator make 15 bytes.
    std::memcpy(region_.data().data(), "from the child", 15);
    return kChildPassed;
  });
  // The parent unlocks only once the child is seen waiting for the room. Without this the child
  // might arrive after the unlock and the test would pass with no wait at all.
  ASSERT_TRUE(blocks_on(child, semId(), SEMA_NO_ACCESSING));
  writing.unlock();
  EXPECT_EQ(child.wait(), kChildPassed);

  const std::shared_lock<zrqsm::region> reading(region_);
  EXPECT_STREQ(reinterpret_cast<const char*>(region_.data().data()), "from the child");
  // The size is the 256 bytes asked for at registration.
  EXPECT_EQ(region_.data().size(), 256U);
}

TEST_F(Region, ScopedLockTakesTwoRegionsAndGivesBothBack) {
  zrqsm::region other(zrqsm::region_id::two, 64, kParent);
  {
    // With two lockables std::scoped_lock goes through std::lock, which also calls try_lock and
    // unlock to avoid a deadlock, so a region must offer these besides lock.
    const std::scoped_lock both(region_, other);
    EXPECT_EQ(area().writerActive, 1U);
    EXPECT_EQ(other.native_handle()->pManagment->writerActive, 1U);
  }
  EXPECT_EQ(area().writerActive, 0U);
  EXPECT_EQ(other.native_handle()->pManagment->writerActive, 0U);
  EXPECT_EQ(semaphore_values(other.native_handle()->semId), settled_semaphores());
}

TEST_F(Region, TimedTriesGiveUpNoEarlierThanAskedAndHoldNothing) {
  std::unique_lock<zrqsm::region> writing(region_);
  ChildProcess child([this] {
    zrqsm::lock_view view = region_.as(kChild);
    // Read before the deadline is worked out, so the measured time covers the whole wait.
    const auto start = std::chrono::steady_clock::now();
    // A clock that is not steady works too: the tries end by its own reading.
    if (view.try_lock_shared_until(std::chrono::system_clock::now() + 150ms)) {
      return kChildFailed;
    }
    if (std::chrono::steady_clock::now() - start < 150ms) {
      return kChildFailed;
    }
    // Neither of these has time to wait, and the parent still writes, so a true from either one is
    // a failure.
    return view.try_lock_for(0ms) || view.try_lock_shared() ? kChildFailed : kChildPassed;
  });
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(semas_of(*reader_record(area(), kChild)), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(semas_of(*writer_record(area(), kChild)), (Semas{kNone, kNone, kNone, kNone}));
  // A reader that timed out must have left the count again, or later writers would find the room
  // taken.
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores(0));

  // The holder leaves as usual; readers and writers go on.
  writing.unlock();
  // The guard is a temporary that unlocks at the end of this statement, so the write try on the
  // next line does not meet it.
  EXPECT_TRUE(std::shared_lock<zrqsm::region>(region_, std::try_to_lock).owns_lock());
  EXPECT_TRUE(std::unique_lock<zrqsm::region>(region_, std::try_to_lock).owns_lock());
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
}

TEST_F(Region, LockSharedComesBackAfterASignal) {
  // The test holds the turnstile, as a waiting writer would.
  ASSERT_TRUE(take_semaphore(semId(), SEMA_NO_WAITING));
  ChildProcess child([this] {
    // Without a handler SIGUSR1 would end the child; with one it only interrupts the wait.
    handle_sigusr1_without_restart(ignore_signal);
    zrqsm::lock_view view = region_.as(kChild);
    view.lock_shared();
    view.unlock_shared();
    return kChildPassed;
  });
  // The signal must find the child already in its wait, with the handler installed.
  ASSERT_TRUE(blocks_on(child, semId(), SEMA_NO_WAITING));
  ASSERT_EQ(kill(child.pid(), SIGUSR1), 0);
  // The C call gave up with -4; the C++ one is back at the turnstile.
  EXPECT_TRUE(wait_until([&] { return area().stats.readerAbort == 1; }));
  // Seeing the child wait again shows that lock_shared tried once more instead of returning or
  // throwing.
  ASSERT_TRUE(blocks_on(child, semId(), SEMA_NO_WAITING));

  ASSERT_TRUE(give_semaphore(semId(), SEMA_NO_WAITING));
  EXPECT_EQ(child.wait(), kChildPassed);
  // The interrupted attempt counts as a lock call too: 2 calls, of which 1 was aborted and 1 got
  // the lock and was unlocked.
  EXPECT_EQ(area().stats.readerLock, 2U);
  EXPECT_EQ(area().stats.readerUnlock, 1U);
}

// The view writes and the region itself reads, so a record under the wrong name would show up in
// the wrong list.
TEST_F(Region, LocalViewTracesUnderItsOwnName) {
  zrqsm::lock_view view = region_.as("view");
  { const std::lock_guard<zrqsm::lock_view> writing(view); }
  { const std::shared_lock<zrqsm::region> reading(region_); }

  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* viewRecord = writer_record(area(), "view");
  ASSERT_NE(viewRecord, nullptr);
  EXPECT_EQ(viewRecord->lockCnt, 1U);
  EXPECT_EQ(viewRecord->unlockCnt, 1U);
  // The view's write lock must not be booked under the name the region was registered with.
  EXPECT_EQ(writer_record(area(), kParent), nullptr);
  ASSERT_NE(reader_record(area(), kParent), nullptr);
  EXPECT_EQ(reader_record(area(), kParent)->lockCnt, 1U);
}

// Lock calls on a set removed from outside: every one fails for good, so each throws.
struct FailingCall {
  const char* name;
  // Gets the fixture's region after its set was removed, and is expected to throw.
  std::function<void(zrqsm::region&)> call;
};

void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.name; }

class RegionSetRemoved : public Region, public testing::WithParamInterface<FailingCall> {};

TEST_P(RegionSetRemoved, LockCallThrowsASemaphoreFailure) {
  ASSERT_EQ(semctl(semId(), 0, IPC_RMID), 0);
  try {
    GetParam().call(region_);
    // Reached only if the call returned. It records the failure without leaving the test, so the
    // counters below are still checked.
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), zrqsm::errc::semaphore_failed);
    EXPECT_STREQ(e.code().category().name(), "zrqsm");
  }
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(area().writerActive, 0U);
}

// The tries must throw as well: false would say that somebody else holds the lock. Their results
// are discarded because only the exception counts.
const FailingCall kFailingCalls[] = {
    {"Lock", [](zrqsm::region& r) { r.lock(); }},
    {"LockShared", [](zrqsm::region& r) { r.lock_shared(); }},
    {"TryLock", [](zrqsm::region& r) { static_cast<void>(r.try_lock()); }},
    {"TryLockSharedFor", [](zrqsm::region& r) { static_cast<void>(r.try_lock_shared_for(10ms)); }},
};

INSTANTIATE_TEST_SUITE_P(, RegionSetRemoved, testing::ValuesIn(kFailingCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegionRegistration, RefusedRegistrationThrows) {
  const CapturedLog log;
  // One registration with a valid id but no size, and one with a size but an id made by a cast
  // from 7.
  const struct {
    zrqsm::region_id id;
    std::uint32_t size;
  } refused[] = {{zrqsm::region_id::one, 0}, {static_cast<zrqsm::region_id>(7), 64}};
  for (const auto& r : refused) {
    try {
      const zrqsm::region region(r.id, r.size, kParent);
      ADD_FAILURE() << "registered region " << static_cast<int>(r.id) << " size " << r.size;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), zrqsm::errc::registration_failed);
      EXPECT_STREQ(e.code().category().name(), "zrqsm");
      // The exception's text must say what failed, besides the code it carries.
      EXPECT_NE(std::string(e.what()).find("registration of region"), std::string::npos);
    }
  }
  EXPECT_NE(log.text(), "");
}

TEST(RegionRegistration, DestructorUnregisters) {
  const CapturedLog log;
  // Set inside the block, while the region still has a handle to read it from.
  int shmId = -1;
  {
    const zrqsm::region region(zrqsm::region_id::one, 64, kParent);
    EXPECT_TRUE(region.created());
    shmId = region.native_handle()->shmId;
    EXPECT_EQ(segment_attachments(shmId), 1U);
  }
  // The only registration was the last one out: the segment is gone, the log closed.
  EXPECT_EQ(find_segment(), -1);
  EXPECT_FALSE(log.still_open());
}

TEST(RegionRegistration, MovesHandOverTheRegistration) {
  const CapturedLog log;
  zrqsm::region first(zrqsm::region_id::one, 64, kParent);
  // Kept to show at the end that the same segment was handed on through both moves.
  const int shmId = first.native_handle()->shmId;

  zrqsm::region moved(std::move(first));
  EXPECT_EQ(first.native_handle(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(first.created());              // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(first.size(), 0U);                // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.created());
  EXPECT_EQ(moved.caller(), kParent);
  // The new owner must be able to lock, not merely carry the handle.
  EXPECT_TRUE(moved.try_lock());
  moved.unlock();

  // Assigning unregisters what the target held.
  zrqsm::region target(zrqsm::region_id::two, 64, kParent);
  // Region 2 has to exist before the assignment, or finding it gone afterwards would prove
  // nothing.
  ASSERT_NE(find_segment(LIB_SHARED_MEM_IFACE_REGION_2), -1);
  target = std::move(moved);
  EXPECT_EQ(find_segment(LIB_SHARED_MEM_IFACE_REGION_2), -1);
  EXPECT_EQ(target.native_handle()->projId, LIB_SHARED_MEM_IFACE_REGION_1);
  // One attachment has passed from first to moved to target. A second registration on the way
  // would make it 2, and a moved-from object that unregistered would make it 0.
  EXPECT_EQ(segment_attachments(shmId), 1U);
  EXPECT_EQ(moved.native_handle(), nullptr);  // NOLINT(bugprone-use-after-move)
}

// The region object is made here and used by code compiled as C++17, so both builds must agree on
// its layout and find the same data address.
TEST_F(Region, Cxx17CodeSharesTheSameRegion) {
  EXPECT_TRUE(write_under_cxx17_guards(region_, "from C++17"));
  EXPECT_EQ(cxx17_data(region_), region_.data().data());
  EXPECT_STREQ(reinterpret_cast<const char*>(region_.data().data()), "from C++17");
  // The guards on the C++17 side must have given back both the write lock and the read lock.
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
}

}  // namespace
