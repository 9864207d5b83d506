// Reader lock and unlock within one process: the shared count, the room lock that the first
// reader takes and the last gives back, the statistics and the caller's trace.
#include "lock_scenario.hpp"

#include <gtest/gtest.h>

using namespace zrqsm_test;

namespace {

constexpr const char* kReader = "reader_lock_test";

class ReaderLock : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(region_.handle(), nullptr) << log_.text(); }

  CapturedLog log_;
  Registration region_;
};

TEST_F(ReaderLock, ReadersShareTheRoomThatTheFirstTakesAndTheLastGivesBack) {
  // Three registrations stand for three readers, each with its own readerLocks.
  Registration second;
  Registration third;
  LIB_SHARED_MEM_IFACE_HANDLE* readers[] = {region_.handle(), second.handle(), third.handle()};
  const LIB_SHARED_MEM_IFACE_MANAGMENT& area = region_.area();

  for (std::uint32_t i = 0; i < 3; ++i) {
    // A later reader that waited on the room would block here for good.
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(readers[i], kReader), ZRQSM_OK)
        << "reader " << i;
    EXPECT_EQ(area.readerCount, i + 1);
    EXPECT_EQ(area.stats.maxReader, i + 1);
    EXPECT_EQ(readers[i]->readerLocks, 1);
    EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0));
  }
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record = reader_record(area, kReader);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->lockCnt, 3U);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, SEMA_NO_ACCESSING, kNone}));

  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(readers[i], kReader), ZRQSM_OK)
        << "reader " << i;
    EXPECT_EQ(area.readerCount, 2 - i);
    EXPECT_EQ(readers[i]->readerLocks, 0);
    EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(i == 2 ? 1 : 0));
  }
  EXPECT_EQ(area.stats.maxReader, 3U);
  EXPECT_EQ(area.stats.readerLock, 3U);
  EXPECT_EQ(area.stats.readerUnlock, 3U);
  EXPECT_EQ(area.stats.readerUnexpected, 0U);
  EXPECT_EQ(record->unlockCnt, 3U);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ReaderLock, UnlockCarriesItsOwnCallerName) {
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(region_.handle(), "locking name"), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(region_.handle(), "unlocking name"),
            ZRQSM_OK);

  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* locker = reader_record(region_.area(), "locking name");
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* unlocker = reader_record(region_.area(), "unlocking name");
  ASSERT_NE(locker, nullptr);
  ASSERT_NE(unlocker, nullptr);
  EXPECT_EQ(locker->lockCnt, 1U);
  EXPECT_EQ(locker->unlockCnt, 0U);
  EXPECT_EQ(semas_of(*locker), (Semas{kNone, kNone, SEMA_NO_ACCESSING, kNone}));
  EXPECT_EQ(unlocker->lockCnt, 0U);
  EXPECT_EQ(unlocker->unlockCnt, 1U);
  EXPECT_EQ(semas_of(*unlocker), (Semas{kNone, kNone, kNone, kNone}));
}

// An unlock through a handle that holds no read lock: whatever readers are inside, it must not
// count one of them out, or a writer would get the room while that reader is still reading.
struct StrayUnlock {
  const char* name;
  bool otherReaderInside;
  std::int32_t strayReaderLocks;
};

void PrintTo(const StrayUnlock& c, std::ostream* os) { *os << c.name; }

class ReaderStrayUnlock : public ReaderLock, public testing::WithParamInterface<StrayUnlock> {};

TEST_P(ReaderStrayUnlock, IsRefusedAndChangesNothingButItsCounters) {
  const StrayUnlock& c = GetParam();
  Registration stray;
  ASSERT_NE(stray.handle(), nullptr);
  if (c.otherReaderInside) {
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(region_.handle(), kReader), ZRQSM_OK);
  }
  stray.handle()->readerLocks = c.strayReaderLocks;
  const std::uint32_t readers = region_.area().readerCount;
  const auto semaphores = semaphore_values(region_.semId());

  EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(stray.handle(), "stray"), ZRQSM_NO_READ_LOCK);

  EXPECT_EQ(region_.area().readerCount, readers);
  EXPECT_EQ(stray.handle()->readerLocks, c.strayReaderLocks);
  EXPECT_EQ(region_.handle()->readerLocks, c.otherReaderInside ? 1 : 0);
  EXPECT_EQ(semaphore_values(region_.semId()), semaphores);
  EXPECT_EQ(region_.stats().readerUnlock, 1U);
  EXPECT_EQ(region_.stats().readerUnexpected, 1U);
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record = reader_record(region_.area(), "stray");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->unlockCnt, 1U);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(log_.text(), "");

  // The reader inside still leaves normally and gives the room back.
  stray.handle()->readerLocks = 0;
  if (c.otherReaderInside) {
    EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(region_.handle(), kReader), ZRQSM_OK);
  }
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
}

const StrayUnlock kStrayUnlocks[] = {
    {"FreshRegion", false, 0},
    {"AnotherHandlesReaderInside", true, 0},
    {"CountDrivenBelowZero", true, -1},
};

INSTANTIATE_TEST_SUITE_P(, ReaderStrayUnlock, testing::ValuesIn(kStrayUnlocks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
