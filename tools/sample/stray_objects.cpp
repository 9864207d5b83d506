#include "sample/stray_objects.hpp"

#include "ipc/semctl_argument.hpp"
#include "vocabulary/region.hpp"

#include <zrq_shared_memory_interface.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace zrqsm_tool {
namespace {

// SEM_STAT_ANY and SHM_STAT_ANY (Linux 4.17) show objects whatever their mode; older kernels
// know only the commands that need read permission.
int stat_set(int index, zrqsm::SemctlArgument argument) {
  const int id = semctl(index, 0, SEM_STAT_ANY, argument);
  return id >= 0 || errno != EINVAL ? id : semctl(index, 0, SEM_STAT, argument);
}

int stat_segment(int index, shmid_ds* segment) {
  const int id = shmctl(index, SHM_STAT_ANY, segment);
  return id >= 0 || errno != EINVAL ? id : shmctl(index, SHM_STAT, segment);
}

std::array<key_t, kRegions.size()> current_keys() {
  std::array<key_t, kRegions.size()> keys{};
  for (std::size_t i = 0; i < kRegions.size(); ++i) {
    keys[i] = ftok(key_path(), kRegions[i].id);
  }
  return keys;
}

// The segment under `key`, found by walking the kernel's segment table: shmget would need the
// segment's size and permission to open it, the table's walk neither.
std::optional<StraySegment> segment_with_key(key_t key) {
  shm_info info{};
  // SHM_INFO fills a shm_info through the shmid_ds pointer, as shmctl(2) says.
  const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));  // NOLINT
  for (int index = 0; index <= highest; ++index) {
    shmid_ds segment{};
    const int id = stat_segment(index, &segment);
    if (id >= 0 && segment.shm_perm.__key == key) {
      return StraySegment{id, segment.shm_segsz,
                          segment.shm_segsz >= sizeof(LIB_SHARED_MEM_IFACE_MANAGMENT)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<StrayRegion> stray_regions() {
  const auto keys = current_keys();
  std::vector<StrayRegion> stray;
  seminfo info{};
  zrqsm::SemctlArgument argument{};
  argument.info = &info;
  const int highest = semctl(0, 0, SEM_INFO, argument);
  for (int index = 0; index <= highest; ++index) {
    semid_ds set{};
    argument.buf = &set;
    const int id = stat_set(index, argument);
    const key_t key = set.sem_perm.__key;
    if (id < 0 || set.sem_nsems != kSemaphoreCount || key == IPC_PRIVATE ||
        std::find(keys.begin(), keys.end(), key) != keys.end()) {
      continue;
    }
    stray.push_back({key, id, segment_with_key(key)});
  }
  return stray;
}

}  // namespace zrqsm_tool
