// Reading a region as it is, without creating or changing it: the semaphore set and the segment
// are only opened if they exist, and the segment is attached read-only.
#pragma once

#include "ipc/texts.hpp"

#include <zrq_shared_memory_interface.h>

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zrqsm_tool {

struct Region {
  std::int32_t id;  // the proj_id the keys are made from
  int number;       // 1, 2 or 3, as on the command line
};

inline constexpr std::array<Region, 3> kRegions = {{{LIB_SHARED_MEM_IFACE_REGION_1, 1},
                                                    {LIB_SHARED_MEM_IFACE_REGION_2, 2},
                                                    {LIB_SHARED_MEM_IFACE_REGION_3, 3}}};

inline constexpr int kSemaphoreCount = LIB_SHARED_MEM_IFACE_SEMA_COUNT;
// The names the library's dumps print.
using zrqsm::text::kSemaphoreNames;

enum class Liveness { None, Running, Gone };

// A pid the kernel keeps for an IPC object, and whether that process still runs.
struct ProcessRef {
  pid_t pid = 0;
  Liveness liveness = Liveness::None;
};

struct SemaphoreState {
  unsigned value = 0;
  int waiters = 0;  // processes blocked waiting for the value to rise (GETNCNT)
  ProcessRef last;  // the last process whose semop on it completed (GETPID)
};

struct SemaphoreSetState {
  int id = -1;
  std::array<SemaphoreState, kSemaphoreCount> semaphores{};
};

struct SegmentState {
  int id = -1;
  std::size_t size = 0;
  unsigned long attachments = 0;  // as found before this tool attached
  ProcessRef creator;
  ProcessRef lastAttach;  // the last process that attached or detached it
};

struct RegionState {
  Region region{};
  key_t key = -1;
  std::optional<SemaphoreSetState> set;
  std::optional<SegmentState> segment;
  // A copy of the management area, taken right after the dump.
  std::optional<LIB_SHARED_MEM_IFACE_MANAGMENT> management;
  // The library's own dump: the full dump when the segment could be read, else the semaphore
  // values alone.
  std::string dump;
  std::vector<std::string> errors;  // what could not be read, and why

  bool absent() const { return !set && !segment && errors.empty(); }
};

// The key path the tool was built with: it must be the library's.
const char* key_path();

RegionState read_region(const Region& region);

// kill(pid, 0): ESRCH means gone; any other answer (EPERM included) means the pid is in use.
Liveness liveness_of(pid_t pid);

}  // namespace zrqsm_tool
