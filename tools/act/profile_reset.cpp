/*
 * Looks up the segment of a region's lock profile by its key, checks its size and then its magic
 * number, and only then zeroes the numbers in place, field by field and without taking a lock.
 * Each failure returns before the first store, so an error text means that nothing was reset.
 */
#include "act/profile_reset.hpp"

#include "ipc/profile_layout.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zrqsm_tool {
namespace {

namespace profile = zrqsm::profile;

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void clear(profile::Timing& timing) {
  profile::store(timing.count, 0);
  profile::store_wide(timing.totalLow, timing.totalHigh, 0);
  profile::store_wide(timing.maxLow, timing.maxHigh, 0);
  for (std::uint32_t& bucket : timing.buckets) {
    profile::store(bucket, 0);
  }
}

}  // namespace

std::string reset_profile(const Region& region) {
  const key_t key = ftok(key_path(), profile::key_project(region.id));
  // Size 0 and no flags make this a lookup that creates nothing. ENOENT from either call, for the
  // key file or for the segment, counts as nothing to reset.
  const int shmId = key == -1 ? -1 : shmget(key, 0, 0);
  if (shmId == -1) {
    return errno == ENOENT ? std::string() : failure(key == -1 ? "ftok" : "shmget");
  }
  shmid_ds facts{};
  if (shmctl(shmId, IPC_STAT, &facts) != 0) {
    return failure("shmctl IPC_STAT");
  }
  // Checked before the attach: a smaller segment would end before the last row of the Table read
  // through the pointer.
  if (facts.shm_segsz != profile::kTableSize) {
    return "the segment under the lock profile's key is not one";
  }
  void* base = shmat(shmId, nullptr, 0);
  if (reinterpret_cast<std::intptr_t>(base) == -1) {  // shmat's (void*)-1
    return failure("shmat");
  }
  auto& table = *static_cast<profile::Table*>(base);
  if (profile::load(table.header.magic) != profile::kMagic) {
    shmdt(base);
    return "the segment under the lock profile's key is not one";
  }
  for (profile::Row& row : table.rows) {
    profile::store(row.locks, 0);
    profile::store(row.refused, 0);
    profile::store(row.timedOut, 0);
    clear(row.wait);
    clear(row.hold);
  }
  profile::store(table.header.resets, profile::load(table.header.resets) + 1);
  shmdt(base);
  return {};
}

}  // namespace zrqsm_tool
