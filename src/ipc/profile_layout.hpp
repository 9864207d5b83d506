// The lock profile: per region, per caller name and role, how many locks were taken, how long
// each waited and held, and how many were refused or timed out (docs/profile.md). It lives in a
// segment of its own beside the region, under its own key, and outlasts every registration: the
// numbers belong to the region. Peers never read it. Every field is a 32-bit word, so 32- and
// 64-bit processes of one machine share it.
//
// It is written without a lock, with plain stores: a process killed half-way through a sample,
// or two processes of one caller name at once, may lose or skew that sample. A reader bounds and
// checks every value it reads.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zrqsm::profile {

#ifdef ZRQSM_PROFILE
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

inline constexpr std::uint32_t kMagic = 0x5A525150;  // "ZRQP"
inline constexpr std::uint32_t kVersion = 1;
// Named rows, then one row per role for every caller that found no free row.
inline constexpr int kNamedRows = 62;
inline constexpr int kRowCount = kNamedRows + 2;
// Durations in nanoseconds, by bit width: bucket 0 holds 0 ns, bucket b holds 2^(b-1) up to
// 2^b - 1 ns, and the last one everything from 2^(kBuckets-2) ns (about 4.6 minutes) on.
inline constexpr int kBuckets = 40;
inline constexpr std::size_t kNameSize = 40;  // up to 38 characters, then NULs

// The profile's key comes from the key file with the region id + 2: 252, 124 and 34 in the low
// byte that ftok keeps, apart from the regions' (250, 122, 32) and their companions' (+1).
constexpr std::int32_t key_project(std::int32_t regionId) { return regionId + 2; }

// Row::state
inline constexpr std::uint32_t kFree = 0;
inline constexpr std::uint32_t kClaiming = 1;  // a process is writing the name; not yet usable
inline constexpr std::uint32_t kNamed = 2;
inline constexpr std::uint32_t kOther = 3;  // the row of every caller without one of its own

// Row::role
inline constexpr std::uint32_t kReader = 1;
inline constexpr std::uint32_t kWriter = 2;

struct Timing {
  std::uint32_t count;
  std::uint32_t totalLow;  // nanoseconds, low and high word
  std::uint32_t totalHigh;
  std::uint32_t maxLow;
  std::uint32_t maxHigh;
  std::array<std::uint32_t, kBuckets> buckets;
};

struct Row {
  std::uint32_t state;
  std::uint32_t role;
  std::array<char, kNameSize> name;
  std::uint32_t locks;     // locks taken
  std::uint32_t refused;   // try-locks refused
  std::uint32_t timedOut;  // timed locks given up at their deadline
  Timing wait;             // from the call to holding
  Timing hold;             // from holding to the unlock call
};

struct Header {
  std::uint32_t magic;  // written last
  std::uint32_t version;
  std::uint32_t headerSize;
  std::uint32_t rowSize;
  std::uint32_t rowCount;
  std::uint32_t bucketCount;
  // The active writer's row (index + 1; 0: none) and the moment it began to hold, so that any
  // caller's unlock, in any process, ends that hold.
  std::uint32_t writerRow;
  std::uint32_t writerSinceLow;
  std::uint32_t writerSinceHigh;
  std::uint32_t resets;  // how often the numbers were reset
  std::array<std::uint32_t, 6> reserved;
};

struct Table {
  Header header;
  std::array<Row, kRowCount> rows;
};

static_assert(sizeof(Timing) == 20 + 4 * kBuckets);
static_assert(sizeof(Row) == 420);
static_assert(offsetof(Row, locks) == 48);
static_assert(offsetof(Row, wait) == 60);
static_assert(offsetof(Row, hold) == 240);
static_assert(sizeof(Header) == 64);
static_assert(offsetof(Header, writerRow) == 24);
static_assert(offsetof(Header, resets) == 36);
static_assert(sizeof(Table) == 64 + 420 * kRowCount);
static_assert(alignof(Table) == 4);

inline constexpr std::size_t kTableSize = sizeof(Table);

constexpr int other_row(std::uint32_t role) {
  return role == kReader ? kNamedRows : kNamedRows + 1;
}

constexpr int bucket_of(std::uint64_t ns) {
  const auto width = static_cast<int>(std::bit_width(ns));
  return width < kBuckets ? width : kBuckets - 1;
}

// The smallest and the largest duration a bucket holds.
constexpr std::uint64_t bucket_floor(int bucket) {
  return bucket == 0 ? 0 : std::uint64_t{1} << static_cast<unsigned>(bucket - 1);
}
constexpr std::uint64_t bucket_ceiling(int bucket) {
  return bucket == kBuckets - 1 ? UINT64_MAX
                                : (std::uint64_t{1} << static_cast<unsigned>(bucket)) - 1;
}

inline std::uint32_t load(const std::uint32_t& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
inline void store(std::uint32_t& field, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_relaxed);
}
inline std::uint64_t load_wide(const std::uint32_t& low, const std::uint32_t& high) {
  return (std::uint64_t{load(high)} << 32U) | load(low);
}
inline void store_wide(std::uint32_t& low, std::uint32_t& high, std::uint64_t value) {
  store(low, static_cast<std::uint32_t>(value));
  store(high, static_cast<std::uint32_t>(value >> 32U));
}

}  // namespace zrqsm::profile
