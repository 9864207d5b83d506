// What a lock call adds to its region's lock profile (ipc/profile_layout.hpp): the clock read at
// the call, at holding and at the unlock, and the samples they make in the caller's row. Only
// clock reads (vDSO calls) and plain stores: the lock paths make no system call for it. A handle
// without the profile, or a build without it, records nothing.
#pragma once

#include "ipc/layout.hpp"
#include "ipc/profile_layout.hpp"

#include <cstdint>

namespace zrqsm {

// Durations are nanoseconds on CLOCK_MONOTONIC, the same clock in every process of a machine.
std::uint64_t profile_clock_ns();

// Adds one duration to a timing: count, total, max and its bucket.
void add_sample(profile::Timing& timing, std::uint64_t ns);

// The row of `caller` in `role` (claimed if it has none yet), or the role's other row when every
// row is taken or the caller has no name.
profile::Row& caller_row(profile::Table& table, const char* caller, std::uint32_t role);

// One lock call, from its start: the handle's profile and the moment of the call.
class ProfiledLock {
 public:
  ProfiledLock(const Handle* handle, const char* caller, std::uint32_t role);

  // The call ends with `result`: a taken lock adds its wait and begins its hold, a refused
  // try-lock or a timed-out lock is counted.
  void ended(std::int32_t result) const;

 private:
  profile::Table* table_ = nullptr;
  const Handle* handle_;
  const char* caller_;
  std::uint32_t role_;
  std::uint64_t start_ = 0;
};

// Runs a lock call (`call()` returns its result) as one ProfiledLock.
template <typename Call>
std::int32_t profiled(const Handle* handle, const char* caller, std::uint32_t role, Call call) {
  const ProfiledLock lock(handle, caller, role);
  const std::int32_t result = call();
  lock.ended(result);
  return result;
}

// One unlock call, from its start: the hold it ends is measured up to the call.
class ProfiledUnlock {
 public:
  explicit ProfiledUnlock(const Handle* handle);

  // A reader was counted out: the latest hold this thread began on the handle ends.
  void reader_left() const;
  // Under the counter mutex, as the active writer's hold ends (by any caller's unlock): takes
  // the holder off the table, so the next writer can put itself there.
  void writer_leaving();
  // After the mutex is back: the writer's hold is added to its row.
  void writer_left() const;

 private:
  profile::Table* table_ = nullptr;
  const Handle* handle_;
  std::uint64_t now_ = 0;
  profile::Row* writer_ = nullptr;
  std::uint64_t writerSince_ = 0;
};

// The table of the handle, or nullptr (always in a build without the profile).
profile::Table* profile_of(const Handle* handle);

}  // namespace zrqsm
