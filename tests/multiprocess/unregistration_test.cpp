// Unregistration: the read locks a handle still holds are given back, the segment is detached
// and removed by the unregistration that leaves it unattached, and the error stream is closed
// when the process's last registration ends. Also a handle whose read-lock count no longer
// matches the region, and a semaphore set removed from outside: neither may keep it looping.
#include "lock_scenario.hpp"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace zrqsm_test;

namespace {

using Handle = LIB_SHARED_MEM_IFACE_HANDLE;
using Area = LIB_SHARED_MEM_IFACE_MANAGMENT;

constexpr std::uint32_t kSize = 256;
// The caller name under which unregistration gives back read locks: exactly 38 characters, so
// its record bears it whole.
constexpr const char* kReleaseCaller = "zrq_shared_memory_interface_unregister";
constexpr const char* kReader = "unregistration_test";

Handle* register_region() { return zrq_shared_memory_interface_register(kRegion, kSize); }

// A newly created region's management area: zeros, every semas byte "none".
Area fresh_area() {
  Area area{};
  zrq_shared_memory_interface_debug_initialize(area.writerInfos);
  return area;
}

bool is_fresh(const Handle& handle) {
  const Area fresh = fresh_area();
  const std::vector<unsigned char> zeros(kSize);
  return std::memcmp(handle.pManagment, &fresh, sizeof fresh) == 0 &&
         std::memcmp(handle.pData, zeros.data(), kSize) == 0;
}

// --- Read locks still held -----------------------------------------------------------------

class UnregistrationReadLocks : public testing::TestWithParam<bool> {};

TEST_P(UnregistrationReadLocks, WithOneCountedUnlockEachUnderItsOwnName) {
  const bool otherReaderInside = GetParam();
  CapturedLog log;
  Registration observer;
  ASSERT_NE(observer.handle(), nullptr) << log.text();
  if (otherReaderInside) {
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(observer.handle(), kReader), ZRQSM_OK);
  }
  Handle* subject = register_region();
  ASSERT_NE(subject, nullptr) << log.text();
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(subject, kReader), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(subject, kReader), ZRQSM_OK);
  const Area& area = observer.area();
  ASSERT_EQ(area.readerCount, otherReaderInside ? 3U : 2U);

  zrq_shared_memory_interface_unregister(subject);

  EXPECT_EQ(area.readerCount, otherReaderInside ? 1U : 0U);
  EXPECT_EQ(area.stats.readerUnlock, 2U);
  EXPECT_EQ(area.stats.readerUnexpected, 0U);
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record = reader_record(area, kReleaseCaller);
  ASSERT_NE(record, nullptr) << "no reader record bears the whole name";
  EXPECT_EQ(record->unlockCnt, 2U);
  EXPECT_EQ(record->lockCnt, 0U);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));
  // The room stays taken while the other handle's reader is inside, and only then.
  EXPECT_EQ(semaphore_values(observer.semId()), settled_semaphores(otherReaderInside ? 0 : 1));
  EXPECT_EQ(observer.handle()->readerLocks, otherReaderInside ? 1 : 0);

  if (otherReaderInside) {
    EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(observer.handle(), kReader), ZRQSM_OK);
    EXPECT_EQ(semaphore_values(observer.semId()), settled_semaphores());
  }
  EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(, UnregistrationReadLocks, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WhileAnotherHandlesReaderStaysInside" : "AloneInTheRoom");
});

// A read-lock count that does not match the region: the release ends at the first unlock that
// counts no reader out, or at once for a count below zero, and never counts out another
// handle's reader.
struct Mismatch {
  const char* name;
  int readLocksTaken;
  std::int32_t forcedReaderLocks;
  bool otherReaderInside;
  std::uint32_t unlocksMade;
  std::uint32_t unexpected;
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.name; }

const Mismatch kMismatches[] = {
    {"CountAboveTheRegionsReaders", 1, 3, false, 2, 1},
    {"CountBelowZero", 0, -1, true, 0, 0},
};

class UnregistrationMismatchedReadLocks : public testing::TestWithParam<Mismatch> {};

TEST_P(UnregistrationMismatchedReadLocks, EndTheRelease) {
  const Mismatch& m = GetParam();
  CapturedLog log;
  Handle* observer = register_region();
  ASSERT_NE(observer, nullptr) << log.text();
  if (m.otherReaderInside) {
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(observer, kReader), ZRQSM_OK);
  }
  const Area& area = *observer->pManagment;
  const LIB_SHARED_MEM_IFACE_STATS before = area.stats;

  // The subject is registered, locked and unregistered in a child of its own, so a release that
  // does not end fails the test instead of hanging it.
  ChildProcess child([&m] {
    Handle* subject = register_region();
    if (subject == nullptr) {
      return kChildFailed;
    }
    for (int i = 0; i < m.readLocksTaken; ++i) {
      if (zrq_shared_memory_interface_reader_lock(subject, kReader) != ZRQSM_OK) {
        return kChildFailed;
      }
    }
    subject->readerLocks = m.forcedReaderLocks;
    zrq_shared_memory_interface_unregister(subject);
    return kChildPassed;
  });
  ASSERT_EQ(child.wait(), kChildPassed) << "the release did not end";

  EXPECT_EQ(area.stats.readerUnlock - before.readerUnlock, m.unlocksMade);
  EXPECT_EQ(area.stats.readerUnexpected - before.readerUnexpected, m.unexpected);
  EXPECT_EQ(area.readerCount, m.otherReaderInside ? 1U : 0U);
  EXPECT_EQ(semaphore_values(observer->semId), settled_semaphores(m.otherReaderInside ? 0 : 1));

  if (m.otherReaderInside) {
    EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(observer, kReader), ZRQSM_OK);
  }
  zrq_shared_memory_interface_unregister(observer);
}

INSTANTIATE_TEST_SUITE_P(, UnregistrationMismatchedReadLocks, testing::ValuesIn(kMismatches),
                         [](const auto& info) { return std::string(info.param.name); });

// An unlock through a handle that holds no read lock is refused, so it does not count out the
// other handle's reader; the handle's unregistration then has nothing to give back either.
TEST(UnregistrationStrayUnlock, IsRefusedAndLeavesTheOtherReaderInsideThroughUnregistration) {
  CapturedLog log;
  Registration observer;
  ASSERT_NE(observer.handle(), nullptr) << log.text();
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(observer.handle(), kReader), ZRQSM_OK);
  Handle* stray = register_region();
  ASSERT_NE(stray, nullptr) << log.text();

  EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(stray, "stray"), ZRQSM_NO_READ_LOCK);
  const Area& area = observer.area();
  EXPECT_EQ(area.stats.readerUnexpected, 1U);
  EXPECT_EQ(area.readerCount, 1U);
  EXPECT_EQ(stray->readerLocks, 0);

  zrq_shared_memory_interface_unregister(stray);
  EXPECT_EQ(area.stats.readerUnlock, 1U);
  EXPECT_EQ(area.readerCount, 1U);
  EXPECT_EQ(reader_record(area, kReleaseCaller), nullptr);
  EXPECT_EQ(semaphore_values(observer.semId()), settled_semaphores(0));

  EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(observer.handle(), kReader), ZRQSM_OK);
  EXPECT_EQ(log.text(), "");
}

// --- Detaching and removing the segment ------------------------------------------------------

class UnregistrationHandles : public testing::TestWithParam<int> {};

TEST_P(UnregistrationHandles, OnlyTheLastUnregistrationRemovesTheSegment) {
  const int count = GetParam();
  CapturedLog log;
  std::vector<Handle*> handles;
  for (int i = 0; i < count; ++i) {
    handles.push_back(register_region());
    ASSERT_NE(handles.back(), nullptr) << log.text();
  }
  const int semId = handles[0]->semId;
  const int shmId = handles[0]->shmId;
  std::memset(handles[0]->pData, 0xA5, kSize);

  for (int i = 0; i < count - 1; ++i) {
    zrq_shared_memory_interface_unregister(handles[i]);
    EXPECT_EQ(find_segment(), shmId) << "after unregistration " << i + 1;
    EXPECT_EQ(segment_attachments(shmId), static_cast<unsigned long>(count - 1 - i));
  }
  zrq_shared_memory_interface_unregister(handles.back());
  EXPECT_EQ(find_segment(), -1);
  // The semaphore set outlives the segment, with its values.
  EXPECT_EQ(find_semaphore_set(), semId);
  EXPECT_EQ(semaphore_values(semId), settled_semaphores());

  CapturedLog again;
  Handle* next = register_region();
  ASSERT_NE(next, nullptr) << again.text();
  EXPECT_EQ(next->created, 1);
  EXPECT_EQ(next->semId, semId);
  EXPECT_TRUE(is_fresh(*next)) << "the old segment's bytes are still there";
  zrq_shared_memory_interface_unregister(next);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(again.text(), "");
}

std::string handle_count_name(const testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"", "OneHandle", "TwoHandles", "ThreeHandles"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(, UnregistrationHandles, testing::Values(1, 2, 3), handle_count_name);

// Attachments are counted by the system, across processes: this process's last handle leaves
// the segment to the process that is still attached, and that one's unregistration removes it.
// The test process registers only after the fork, so the child inherits no attachment.
TEST(UnregistrationOtherProcess, KeepsTheSegmentUntilItUnregistersToo) {
  CapturedLog log;
  Gate registered;
  Gate go;
  ChildProcess child([&] {
    Handle* handle = register_region();
    if (handle == nullptr || handle->created != 1) {
      return kChildNotRegistered;
    }
    registered.open();
    if (!go.wait()) {
      return kChildNotPrepared;
    }
    zrq_shared_memory_interface_unregister(handle);
    return find_segment() == -1 ? kChildPassed : kChildFailed;
  });
  ASSERT_TRUE(registered.wait());

  Handle* handle = register_region();
  ASSERT_NE(handle, nullptr) << log.text();
  EXPECT_EQ(handle->created, 0);
  const int shmId = handle->shmId;
  zrq_shared_memory_interface_unregister(handle);
  EXPECT_EQ(find_segment(), shmId);
  EXPECT_EQ(segment_attachments(shmId), 1U);

  go.open();
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(find_segment(), -1);
  EXPECT_EQ(log.text(), "");
}

// --- The error stream and the null handle ----------------------------------------------------

class UnregistrationErrorStream : public testing::TestWithParam<bool> {};

// A failed registration counts too, so after one the stream stays open past the last
// unregistration.
TEST_P(UnregistrationErrorStream, IsClosedByTheLastUnregistrationOfTheProcess) {
  const bool failedRegistration = GetParam();
  CapturedLog log;
  Handle* first = register_region();
  Handle* second = register_region();
  ASSERT_NE(first, nullptr) << log.text();
  ASSERT_NE(second, nullptr) << log.text();
  if (failedRegistration) {
    ASSERT_EQ(zrq_shared_memory_interface_register(kRegion, 0), nullptr);
  }

  zrq_shared_memory_interface_unregister(first);
  EXPECT_TRUE(log.still_open());
  zrq_shared_memory_interface_unregister(second);
  EXPECT_EQ(log.still_open(), failedRegistration);
  EXPECT_EQ(g_LIB_SHARED_MEM_IFACE_LoggingFD == nullptr, !failedRegistration);
  EXPECT_EQ(log.text(), failedRegistration ? std::string(kTag) + "Size must be greater than zero!\n"
                                           : std::string());
}

INSTANTIATE_TEST_SUITE_P(, UnregistrationErrorStream, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AfterAFailedRegistration" : "AfterOnlySuccessfulOnes");
});

TEST(UnregistrationNullHandle, DoesNothingNotEvenCountAnUnregistration) {
  CapturedLog log;
  Handle* handle = register_region();
  ASSERT_NE(handle, nullptr) << log.text();

  zrq_shared_memory_interface_unregister(nullptr);
  EXPECT_TRUE(log.still_open());
  EXPECT_EQ(segment_attachments(handle->shmId), 1U);
  EXPECT_EQ(semaphore_values(handle->semId), settled_semaphores());
  EXPECT_NE(handle->pManagment, nullptr);

  // Had the null handle counted, this would be the second unregistration and still the last.
  zrq_shared_memory_interface_unregister(handle);
  EXPECT_FALSE(log.still_open());
  EXPECT_EQ(log.text(), "");
}

// --- A semaphore set removed from outside -----------------------------------------------------

// Ends the test process if a call it guards does not return: a hang fails the test.
class Watchdog {
 public:
  Watchdog() { alarm(static_cast<unsigned>(kBound.count())); }
  ~Watchdog() { alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  Watchdog(Watchdog&&) = delete;
  Watchdog& operator=(Watchdog&&) = delete;
};

// Every wait on the set now fails for good. Unregistration cannot give the read lock back, but
// it still detaches, removes the unattached segment and frees the handle (a leak check sees it).
TEST(UnregistrationSetRemoved, StillDetachesAndRemovesTheSegment) {
  CapturedLog log;
  Handle* handle = register_region();
  ASSERT_NE(handle, nullptr) << log.text();
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle, kReader), ZRQSM_OK);
  const int shmId = handle->shmId;
  ASSERT_EQ(semctl(handle->semId, 0, IPC_RMID), 0) << std::strerror(errno);

  {
    const Watchdog watchdog;
    zrq_shared_memory_interface_unregister(handle);
  }

  EXPECT_EQ(find_segment(), -1);
  EXPECT_EQ(segment_size(shmId), 0U) << "the segment is still there";
  EXPECT_EQ(find_semaphore_set(), -1);
  const std::string invalid = std::strerror(EINVAL);
  EXPECT_EQ(log.text(), std::string(kTag) + "OP P on 4 failed: " + invalid + "\n" + kTag +
                            "OP P on 2 failed: " + invalid + "\n");
  EXPECT_FALSE(log.still_open());
}

}  // namespace
