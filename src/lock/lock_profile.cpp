/*
 * Measures how long callers wait for and hold the lock, and adds the durations to rows of a table
 * shared between processes, one row per caller name and role while rows last. A ProfiledLock reads
 * the clock at the call and again once the lock is taken; that second moment starts the hold. Read
 * holds are remembered per thread, while the writer's hold is kept in the table's header, because
 * another caller may end it. An unlock must run writer_leaving before writer_left.
 */
#include "lock/lock_profile.hpp"

#include "ipc/monotonic_clock.hpp"
#include "lock/holder_account.hpp"
#include "lock/lock_call.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zrqsm {
namespace {

using profile::load;
using profile::Row;
using profile::store;
using profile::Table;

bool has_name(const Row& row, const char* caller) {
  // Names that agree in their first kStoredNameLength characters count as the same caller and
  // share a row.
  return std::strncmp(row.name.data(), caller, kStoredNameLength) == 0;
}

void write_name(Row& row, const char* caller) {
  std::array<char, profile::kNameSize> name{};
  for (std::size_t n = 0; n < kStoredNameLength && caller[n] != '\0'; ++n) {
    name[n] = caller[n];
  }
  // The whole field is written, zeros after the name included, one atomic character at a time, as
  // other processes may be comparing it.
  for (std::size_t n = 0; n < name.size(); ++n) {
    std::atomic_ref<char>(row.name[n]).store(name[n], std::memory_order_relaxed);
  }
}

// Claims a free row for the caller; false when another process claimed it first.
bool claim(Row& row, const char* caller, std::uint32_t role) {
  std::uint32_t expected = profile::kFree;
  // The exchange lets one process win a free row. The row stays in kClaiming, which matches no
  // search, until its role and name are in place.
  if (!std::atomic_ref<std::uint32_t>(row.state).compare_exchange_strong(
          expected, profile::kClaiming, std::memory_order_relaxed)) {
    return false;
  }
  store(row.role, role);
  write_name(row, caller);
  std::atomic_ref<std::uint32_t>(row.state).store(profile::kNamed, std::memory_order_release);
  return true;
}

Row& find_or_claim(Table& table, const char* caller, std::uint32_t role) {
  for (int i = 0; i < profile::kNamedRows; ++i) {
    Row& row = table.rows[static_cast<std::size_t>(i)];
    const std::uint32_t state = load(row.state);
    if (state == profile::kNamed && load(row.role) == role && has_name(row, caller)) {
      return row;
    }
    // A free row met before a match is taken at once; if another process wins it, the search goes
    // on with the next row.
    if (state == profile::kFree && claim(row, caller, role)) {
      return row;
    }
  }
  return table.rows[static_cast<std::size_t>(profile::other_row(role))];
}

// The rows this thread used last, so that a lock call looks its row up in one comparison of the
// name; a row found here is still checked against the name, which another process may change.
struct CachedRow {
  const Table* table = nullptr;
  const char* caller = nullptr;
  std::uint32_t role = 0;
  Row* row = nullptr;
};
constexpr std::size_t kCachedRows = 8;
thread_local std::array<CachedRow, kCachedRows> t_rows{};

// The read locks this thread holds, latest last, each with the moment it began to hold.
struct ReadHold {
  const Handle* handle = nullptr;
  const Table* table = nullptr;
  Row* row = nullptr;
  std::uint64_t since = 0;
};
constexpr std::size_t kReadHolds = 16;
struct ReadHolds {
  std::array<ReadHold, kReadHolds> holds{};
  std::size_t used = 0;
};
thread_local ReadHolds t_readHolds;

void begin_read_hold(const Handle* handle, const Table* table, Row& row, std::uint64_t since) {
  // With the list full the hold is not remembered, which leaves the lock itself unaffected.
  if (t_readHolds.used < kReadHolds) {
    t_readHolds.holds[t_readHolds.used++] = {handle, table, &row, since};
  }
}

void raise(std::uint32_t& field) { store(field, load(field) + 1); }

}  // namespace

std::uint64_t profile_clock_ns() {
  timespec now{};
  if (!read_monotonic_clock(now)) {
    return 0;
  }
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec);
}

void add_sample(profile::Timing& timing, std::uint64_t ns) {
  raise(timing.count);
  profile::store_wide(timing.totalLow, timing.totalHigh,
                      profile::load_wide(timing.totalLow, timing.totalHigh) + ns);
  if (ns > profile::load_wide(timing.maxLow, timing.maxHigh)) {
    profile::store_wide(timing.maxLow, timing.maxHigh, ns);
  }
  raise(timing.buckets[static_cast<std::size_t>(profile::bucket_of(ns))]);
}

Row& caller_row(Table& table, const char* caller, std::uint32_t role) {
  if (caller == nullptr) {
    return table.rows[static_cast<std::size_t>(profile::other_row(role))];
  }
  // The name's address and the role pick the entry: address 0x1010 with role 1 gives (0x202 + 1) %
  // 8 = 3. A collision just replaces the older entry.
  CachedRow& cached =
      t_rows[((reinterpret_cast<std::uintptr_t>(caller) >> 3U) + role) % kCachedRows];
  // The table is compared first, so the row pointer is followed only if it lies in the table
  // passed in. The name is compared as text too, since the same address may hold another name by
  // now.
  if (cached.table == &table && cached.caller == caller && cached.role == role &&
      load(cached.row->state) == profile::kNamed && has_name(*cached.row, caller)) {
    return *cached.row;
  }
  Row& row = find_or_claim(table, caller, role);
  cached = {&table, caller, role, &row};
  return row;
}

profile::Table* profile_of(const Handle* handle) {
  if (!profile::kEnabled || handle == nullptr) {
    return nullptr;
  }
  const AccountEntry* entry = accounts().find(handle);
  return entry == nullptr ? nullptr : entry->profile;
}

ProfiledLock::ProfiledLock(const Handle* handle, const char* caller, std::uint32_t role)
    : table_(profile_of(handle)), handle_(handle), caller_(caller), role_(role) {
  if (table_ != nullptr) {
    start_ = profile_clock_ns();
  }
}

void ProfiledLock::ended(std::int32_t result) const {
  if (table_ == nullptr) {
    return;
  }
  Row& row = caller_row(*table_, caller_, role_);
  if (result == kTryRefused) {
    raise(row.refused);
    return;
  }
  if (result == kTimedOut) {
    raise(row.timedOut);
    return;
  }
  // An interrupted or failed call leaves no mark in the profile.
  if (result != kDone) {
    return;
  }
  const std::uint64_t now = profile_clock_ns();
  raise(row.locks);
  add_sample(row.wait, now > start_ ? now - start_ : 0);
  if (role_ == profile::kReader) {
    begin_read_hold(handle_, table_, row, now);
    return;
  }
  // The writer holds the lock alone: nobody else writes these fields until its unlock has taken
  // it off under the counter mutex.
  profile::Header& header = table_->header;
  profile::store_wide(header.writerSinceLow, header.writerSinceHigh, now);
  // Stored as index plus one, so that 0 can mean no writer: the row at index 4 is stored as 5, and
  // writer_leaving turns it back into rows[4].
  store(header.writerRow, static_cast<std::uint32_t>(&row - table_->rows.data()) + 1);
}

ProfiledUnlock::ProfiledUnlock(const Handle* handle) : table_(profile_of(handle)), handle_(handle) {
  if (table_ != nullptr) {
    // Read before the unlock does its work, so time spent waiting for the counter mutex is not
    // added to the hold.
    now_ = profile_clock_ns();
  }
}

void ProfiledUnlock::reader_left() const {
  if (table_ == nullptr) {
    return;
  }
  // Searches from the latest hold back and closes the gap it leaves. With holds on A, B, A, an
  // unlock of A removes the third and the next one the first, leaving B. A lock taken by another
  // thread is not found and adds no sample.
  for (std::size_t i = t_readHolds.used; i-- > 0;) {
    const ReadHold hold = t_readHolds.holds[i];
    if (hold.handle != handle_ || hold.table != table_) {
      continue;
    }
    for (std::size_t j = i + 1; j < t_readHolds.used; ++j) {
      t_readHolds.holds[j - 1] = t_readHolds.holds[j];
    }
    --t_readHolds.used;
    add_sample(hold.row->hold, now_ > hold.since ? now_ - hold.since : 0);
    return;
  }
}

void ProfiledUnlock::writer_leaving() {
  if (table_ == nullptr) {
    return;
  }
  profile::Header& header = table_->header;
  const std::uint32_t row = load(header.writerRow);
  // Cleared at once, so a further unlock without a new writer finds 0 and adds no second sample.
  store(header.writerRow, 0);
  // Any process may have written the number: only one inside the table names a row.
  if (row >= 1 && row <= static_cast<std::uint32_t>(profile::kRowCount)) {
    writer_ = &table_->rows[row - 1];
    writerSince_ = profile::load_wide(header.writerSinceLow, header.writerSinceHigh);
  }
}

void ProfiledUnlock::writer_left() const {
  // Works from the row and start time that writer_leaving copied, as the next writer may already
  // have overwritten the header.
  if (writer_ != nullptr) {
    add_sample(writer_->hold, now_ > writerSince_ ? now_ - writerSince_ : 0);
  }
}

}  // namespace zrqsm
