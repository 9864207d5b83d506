// The statistics snapshot and the seconds timer on the monotonic clock.
#include "region_fixture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

using namespace zrqsm_test;

// A destination filled with a pattern, so that any word copied into it shows.
LIB_SHARED_MEM_IFACE_STATS patterned_stats() {
  LIB_SHARED_MEM_IFACE_STATS stats;
  std::memset(&stats, 0xab, sizeof stats);
  return stats;
}

class Snapshot : public RegisteredRegionTest {};

TEST_F(Snapshot, FreshRegionGivesTwelveZeros) {
  LIB_SHARED_MEM_IFACE_STATS stats = patterned_stats();
  ASSERT_EQ(zrq_shared_memory_interface_get_stats(handle_, &stats), ZRQSM_OK);
  EXPECT_EQ(words_of(stats), StatsWords{});
}

TEST_F(Snapshot, AfterLockCallsEqualsTheStatisticsBlock) {
  const char* caller = "snapshot_caller";
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle_, caller), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(handle_, caller), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(handle_, caller), ZRQSM_NO_READ_LOCK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_try_lock(handle_, caller), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_try_lock(handle_, caller), ZRQSM_TRY_REFUSED);
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(handle_, caller), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(handle_, caller), ZRQSM_OK);

  LIB_SHARED_MEM_IFACE_STATS stats = patterned_stats();
  ASSERT_EQ(zrq_shared_memory_interface_get_stats(handle_, &stats), ZRQSM_OK);
  EXPECT_EQ(words_of(stats), words_of(handle_->pManagment->stats));
  EXPECT_EQ(words_of(stats), (StatsWords{1, 2, 0, 1, 2, 1, 1, 1, 2, 1, 1, 0}));
}

// Each counter has a value of its own, so a word copied to the wrong place shows.
TEST_F(Snapshot, CopiesTheTwelveWordsInTheirOrder) {
  const StatsWords block = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112};
  std::memcpy(&handle_->pManagment->stats, block.data(), sizeof block);

  LIB_SHARED_MEM_IFACE_STATS stats = patterned_stats();
  ASSERT_EQ(zrq_shared_memory_interface_get_stats(handle_, &stats), ZRQSM_OK);
  EXPECT_EQ(words_of(stats), block);
  EXPECT_EQ(stats.readerLock, 101u);
  EXPECT_EQ(stats.readerUnexpected, 111u);
}

TEST_F(Snapshot, RefusedCallsCopyNothing) {
  LIB_SHARED_MEM_IFACE_HANDLE detached = *handle_;
  detached.pManagment = nullptr;
  // Give the statistics values, so a copy despite the refusal would show.
  handle_->pManagment->stats.readerLock = 5;

  struct Case {
    const char* what;
    const LIB_SHARED_MEM_IFACE_HANDLE* handle;
    bool withDestination;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"NULL handle", nullptr, true, ZRQSM_NULL_HANDLE},
      {"NULL handle and destination", nullptr, false, ZRQSM_NULL_HANDLE},
      {"no management area", &detached, true, ZRQSM_NO_MANAGEMENT_AREA},
      {"NULL destination", handle_, false, ZRQSM_NO_MANAGEMENT_AREA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LIB_SHARED_MEM_IFACE_STATS stats = patterned_stats();
    EXPECT_EQ(zrq_shared_memory_interface_get_stats(c.handle, c.withDestination ? &stats : nullptr),
              c.expected);
    EXPECT_EQ(words_of(stats), words_of(patterned_stats()));
  }
  EXPECT_EQ(log_.text(), "");
}

// Whole seconds of the monotonic clock, in the timer's 32 bits.
std::int32_t monotonic_seconds() {
  timespec now{};
  EXPECT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
  return static_cast<std::int32_t>(now.tv_sec);
}

// now - stamp as the timer's 32 bits hold it.
std::int32_t wrapped_difference(std::int32_t now, std::int32_t stamp) {
  std::int64_t difference = std::int64_t{now} - stamp;
  if (difference > INT32_MAX) {
    difference -= std::int64_t{1} << 32;
  } else if (difference < INT32_MIN) {
    difference += std::int64_t{1} << 32;
  }
  return static_cast<std::int32_t>(difference);
}

// The clock may tick between the readings around a call: the result lies between the two.
TEST(ElapsedSecs, StampZeroGivesTheSecondsOfTheMonotonicClock) {
  std::int32_t stamp = 0;
  const std::int32_t before = monotonic_seconds();
  const std::int32_t elapsed = zrq_shared_memory_interface_utils_get_ElapsedSecs(&stamp, 0);
  const std::int32_t after = monotonic_seconds();
  EXPECT_GE(elapsed, before);
  EXPECT_LE(elapsed, after);
  EXPECT_EQ(stamp, 0);
}

TEST(ElapsedSecs, UpdateOneTwiceInOneSecondReturnsTheCountThenZero) {
  // Both calls must fall into one second; when the clock ticks between them, try again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::int32_t stamp = 0;
    const std::int32_t before = monotonic_seconds();
    const std::int32_t first = zrq_shared_memory_interface_utils_get_ElapsedSecs(&stamp, 1);
    const std::int32_t second = zrq_shared_memory_interface_utils_get_ElapsedSecs(&stamp, 1);
    const std::int32_t after = monotonic_seconds();
    if (before != after) {
      continue;
    }
    EXPECT_EQ(first, before);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(stamp, before);
    return;
  }
  FAIL() << "the clock ticked during every attempt";
}

TEST(ElapsedSecs, UpdateOtherThanOneLeavesTheStamp) {
  for (const std::int32_t update : {0, 2, -1}) {
    SCOPED_TRACE(update);
    const std::int32_t start = monotonic_seconds() - 5;
    std::int32_t stamp = start;
    const std::int32_t before = monotonic_seconds();
    const std::int32_t elapsed = zrq_shared_memory_interface_utils_get_ElapsedSecs(&stamp, update);
    const std::int32_t after = monotonic_seconds();
    EXPECT_GE(elapsed, before - start);
    EXPECT_LE(elapsed, after - start);
    EXPECT_EQ(stamp, start);
  }
}

// A stamp ahead of the clock gives a negative difference, also when it only is ahead in 32-bit
// wrapping arithmetic (INT32_MIN lies 2^31 seconds behind and ahead of any small count).
TEST(ElapsedSecs, StampAheadOfTheClockGivesANegativeDifference) {
  for (const std::int32_t stamp : {monotonic_seconds() + 100, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(stamp);
    std::int32_t kept = stamp;
    const std::int32_t before = monotonic_seconds();
    const std::int32_t elapsed = zrq_shared_memory_interface_utils_get_ElapsedSecs(&kept, 0);
    const std::int32_t after = monotonic_seconds();
    EXPECT_LT(elapsed, 0);
    EXPECT_GE(elapsed, wrapped_difference(before, stamp));
    EXPECT_LE(elapsed, wrapped_difference(after, stamp));
  }
}

TEST(ElapsedSecs, NullStampGivesZero) {
  EXPECT_EQ(zrq_shared_memory_interface_utils_get_ElapsedSecs(nullptr, 0), 0);
  EXPECT_EQ(zrq_shared_memory_interface_utils_get_ElapsedSecs(nullptr, 1), 0);
}

}  // namespace
