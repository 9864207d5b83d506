// The lock profile beside a region: a writer that holds for known times and a reader that waits
// behind it leave those times in their rows, from processes of their own that have unregistered
// since; refused try-locks and timed-out locks are counted; callers beyond the table's rows are
// counted in the role's other row. Read here straight from the profile's segment.
#include "ipc/profile_layout.hpp"
#include "lock_scenario.hpp"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace zrqsm_test;
namespace profile = zrqsm::profile;

namespace {

// Profile times are in nanoseconds, so a hold of 30 ms appears as 30,000,000.
constexpr std::uint64_t kMs = 1'000'000;
// Upper bound on how much later than asked a sleeping or woken process runs, on a loaded machine.
constexpr std::uint64_t kLateness = 1000 * kMs;

// A copy of the region's profile, taken through a read-only attach.
struct ProfileCopy {
  bool found = false;
  profile::Table table{};

  // Finds only named rows, so a role's other row has to be read by its index. The returned pointer
  // leads into this copy and is valid only as long as the copy lives.
  [[nodiscard]] const profile::Row* row(const char* name, std::uint32_t role) const {
    for (const profile::Row& row : table.rows) {
      // The comparison stops at the size of the name field, so a stored name that fills the field
      // needs no terminating zero.
      if (row.state == profile::kNamed && row.role == role &&
          std::strncmp(row.name.data(), name, row.name.size()) == 0) {
        return &row;
      }
    }
    return nullptr;
  }
};

ProfileCopy copy_profile() {
  ProfileCopy copy;
  // Size 0 without IPC_CREAT only looks up an existing segment; a missing profile gives -1 and is
  // not created by the act of reading it.
  const int shmId = shmget(region_key(profile::key_project(kRegion)), 0, 0);
  void* base = shmId == -1 ? nullptr : shmat(shmId, nullptr, SHM_RDONLY);
  // shmat reports failure as the address -1, not as null, so both values have to be ruled out
  // before the copy.
  if (base == nullptr || reinterpret_cast<std::intptr_t>(base) == -1) {
    return copy;
  }
  std::memcpy(&copy.table, base, sizeof copy.table);
  shmdt(base);
  // A segment of any other size counts as not found, so the tests stop at their check of found and
  // do not judge rows laid out differently.
  copy.found = segment_size(shmId) == profile::kTableSize;
  return copy;
}

std::uint64_t total(const profile::Timing& timing) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4,294,967,301.
  return (std::uint64_t{timing.totalHigh} << 32U) | timing.totalLow;
}
std::uint64_t max(const profile::Timing& timing) {
  return (std::uint64_t{timing.maxHigh} << 32U) | timing.maxLow;
}

// The buckets add up to the count, and none below the shortest duration expected is used.
void expect_buckets(const profile::Timing& timing, std::uint64_t shortest) {
  std::uint64_t sum = 0;
  for (int b = 0; b < profile::kBuckets; ++b) {
    const std::uint32_t n = timing.buckets[static_cast<std::size_t>(b)];
    sum += n;
    if (n != 0) {
      // The bucket's upper end is compared, because the bucket that holds a 30 ms duration may
      // well begin below 30 ms.
      EXPECT_GE(profile::bucket_ceiling(b), shortest) << "bucket " << b;
    }
  }
  EXPECT_EQ(sum, timing.count);
}

void sleep_ms(unsigned ms) { usleep(ms * 1000U); }

class LockProfile : public testing::Test {
 protected:
  void SetUp() override {
#ifndef ZRQSM_PROFILE
    // A skip in SetUp also keeps the test body from running, so no test looks for a profile that
    // was never built.
    GTEST_SKIP() << "the library is built without the lock profile";
#endif
    ASSERT_NE(observer_.handle(), nullptr);
  }
  // Keeps the test process registered for the whole test, so a child that unregisters is never the
  // region's last user.
  Registration observer_;
};

// Each child registers a handle of its own, does its part and unregisters before it ends.
int as_own_registration(const std::function<bool(LIB_SHARED_MEM_IFACE_HANDLE*)>& part) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 4096);
  if (handle == nullptr) {
    return kChildNotRegistered;
  }
  // The handle is given back whether the part succeeded or not; the result is kept until then for
  // the exit status.
  const bool done = part(handle);
  zrq_shared_memory_interface_unregister(handle);
  return done ? kChildPassed : kChildFailed;
}

// The first two holds meet no rival. In the third, the writer lets the reader go and starts its
// sleep only when the reader is about to ask for the lock, so the two gates place one wait behind
// one hold of known length.
TEST_F(LockProfile, KnownHoldsAndTheWaitBehindThemOutlastTheirProcesses) {
  constexpr unsigned kHoldMs = 30;
  constexpr int kHolds = 3;
  Gate writerIn;
  Gate readerWaits;
  const pid_t writer = start_child([&] {
    return as_own_registration([&](LIB_SHARED_MEM_IFACE_HANDLE* handle) {
      for (int i = 0; i < kHolds; ++i) {
        if (zrq_shared_memory_interface_writer_lock(handle, "holder") != ZRQSM_OK) {
          return false;
        }
        if (i == kHolds - 1) {
          writerIn.open();
          readerWaits.wait();
        }
        sleep_ms(kHoldMs);
        if (zrq_shared_memory_interface_writer_unlock(handle, "holder") != ZRQSM_OK) {
          return false;
        }
      }
      return true;
    });
  });
  const pid_t reader = start_child([&] {
    return as_own_registration([&](LIB_SHARED_MEM_IFACE_HANDLE* handle) {
      if (!writerIn.wait()) {
        return false;
      }
      // Opened before the lock call, since that call blocks until the writer leaves; opened after
      // it, both processes would wait for each other.
      readerWaits.open();
      if (zrq_shared_memory_interface_reader_lock(handle, "waiter") != ZRQSM_OK) {
        return false;
      }
      sleep_ms(kHoldMs);
      return zrq_shared_memory_interface_reader_unlock(handle, "waiter") == ZRQSM_OK;
    });
  });
  // Both children must have ended before the copy is taken, or their last holds might not be in it
  // yet.
  ASSERT_EQ(wait_child(writer), kChildPassed);
  ASSERT_EQ(wait_child(reader), kChildPassed);

  const ProfileCopy copy = copy_profile();
  ASSERT_TRUE(copy.found);
  const profile::Row* holder = copy.row("holder", profile::kWriter);
  const profile::Row* waiter = copy.row("waiter", profile::kReader);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(waiter, nullptr);
  EXPECT_EQ(copy.row("holder", profile::kReader), nullptr) << "roles are apart";

  EXPECT_EQ(holder->locks, 3U);
  // An uncontended lock also records a wait, however short, so the count equals the locks taken.
  EXPECT_EQ(holder->wait.count, 3U);
  EXPECT_EQ(holder->hold.count, 3U);
  EXPECT_GE(total(holder->hold), static_cast<std::uint64_t>(kHolds) * kHoldMs * kMs);
  // Three holds of 30 ms, each up to a second late: at most 3 * 1,030,000,000 = 3,090,000,000 ns.
  EXPECT_LE(total(holder->hold), kHolds * (kHoldMs * kMs + kLateness));
  EXPECT_GE(max(holder->hold), kHoldMs * kMs);
  EXPECT_LE(max(holder->hold), total(holder->hold));
  expect_buckets(holder->hold, kHoldMs * kMs);

  // The reader began to wait before the writer's last hold of kHoldMs began to run out.
  EXPECT_EQ(waiter->locks, 1U);
  EXPECT_EQ(waiter->wait.count, 1U);
  // The reader may be delayed between opening its gate and starting to wait while the writer's
  // sleep already runs, so only half the hold, 15 ms, is demanded.
  EXPECT_GE(total(waiter->wait), kHoldMs * kMs / 2);
  EXPECT_LE(total(waiter->wait), kHoldMs * kMs + kLateness);
  EXPECT_EQ(waiter->hold.count, 1U);
  EXPECT_GE(total(waiter->hold), kHoldMs * kMs);
  expect_buckets(waiter->wait, kHoldMs * kMs / 2);
  EXPECT_EQ(copy.table.header.writerRow, 0U) << "no writer holds the lock now";
}

TEST_F(LockProfile, CountsRefusedTryLocksAndTimedOutLocks) {
  // Taken before the child starts and kept until it has ended, so none of the child's four
  // attempts can succeed.
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(observer_.handle(), "owner"), ZRQSM_OK);
  const int child = run_in_child([] {
    return as_own_registration([](LIB_SHARED_MEM_IFACE_HANDLE* handle) {
      // Each call runs only if the one before gave the expected result, so a passing child has
      // made exactly two refused tries and one timed-out lock in each role.
      return zrq_shared_memory_interface_writer_try_lock(handle, "trier") == ZRQSM_TRY_REFUSED &&
             zrq_shared_memory_interface_writer_try_lock(handle, "trier") == ZRQSM_TRY_REFUSED &&
             zrq_shared_memory_interface_reader_lock_timed(handle, "impatient", 5) ==
                 ZRQSM_TIMED_OUT &&
             zrq_shared_memory_interface_writer_lock_timed(handle, "impatient", 5) ==
                 ZRQSM_TIMED_OUT;
    });
  });
  ASSERT_EQ(child, kChildPassed);
  // The owner's hold is counted when it ends, so the unlock has to come before the copy.
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(observer_.handle(), "owner"), ZRQSM_OK);

  const ProfileCopy copy = copy_profile();
  ASSERT_TRUE(copy.found);
  struct Expected {
    const char* name;
    std::uint32_t role;
    std::uint32_t locks, refused, timedOut, holds;
  };
  for (const Expected& e : {Expected{"owner", profile::kWriter, 1, 0, 0, 1},
                            Expected{"trier", profile::kWriter, 0, 2, 0, 0},
                            Expected{"impatient", profile::kReader, 0, 0, 1, 0},
                            Expected{"impatient", profile::kWriter, 0, 0, 1, 0}}) {
    SCOPED_TRACE(std::string(e.name) + (e.role == profile::kReader ? " reading" : " writing"));
    const profile::Row* row = copy.row(e.name, e.role);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->locks, e.locks);
    EXPECT_EQ(row->refused, e.refused);
    EXPECT_EQ(row->timedOut, e.timedOut);
    EXPECT_EQ(row->hold.count, e.holds);
    // Refused and timed-out attempts leave no wait behind: "trier" has two refusals but a wait
    // count of 0.
    EXPECT_EQ(row->wait.count, e.locks);
  }
}

TEST_F(LockProfile, CallersBeyondTheRowsAreCountedInTheOtherRow) {
  // With 62 named rows this makes 67 callers, "caller 0" to "caller 66", and the last five find no
  // row of their own.
  constexpr int kCallers = profile::kNamedRows + 5;
  for (int i = 0; i < kCallers; ++i) {
    const std::string name = "caller " + std::to_string(i);
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(observer_.handle(), name.c_str()), ZRQSM_OK);
    // Unlocking does not free the caller's row; otherwise one row would serve all these names in
    // turn and the table would never fill.
    ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(observer_.handle(), name.c_str()),
              ZRQSM_OK);
  }
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(observer_.handle(), nullptr), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(observer_.handle(), nullptr), ZRQSM_OK);

  const ProfileCopy copy = copy_profile();
  ASSERT_TRUE(copy.found);
  // These two names mark the edge of the table and are written out, so they must be changed along
  // with kNamedRows.
  EXPECT_NE(copy.row("caller 61", profile::kReader), nullptr);
  EXPECT_EQ(copy.row("caller 62", profile::kReader), nullptr);
  const profile::Row& other = copy.table.rows[profile::other_row(profile::kReader)];
  EXPECT_EQ(other.state, profile::kOther);
  EXPECT_EQ(other.locks, 6U) << "five unnamed rows and the call without a name";
  EXPECT_EQ(other.hold.count, 6U);
}

}  // namespace
