// Reading a region as it is, without creating or changing it: the semaphore set and the segment
// are only opened if they exist, the segment is attached read-only, and only while no
// registration or unregistration can be deciding whether to remove it.
#pragma once

#include "vocabulary/process_state.hpp"
#include "vocabulary/region.hpp"

#include <zrq_shared_memory_interface.h>

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace zrqsm_tool {

// A pid the kernel keeps for an IPC object, and whether that process still runs. The kernel
// reports 0 both where it has no process on record and for a process of another pid namespace;
// `recorded` tells the two apart.
struct ProcessRef {
  pid_t pid = 0;
  bool recorded = false;
  ProcessState state = ProcessState::not_visible;
};

// Who owns an IPC object and who may use it (ipc_perm).
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  uid_t creatorUid = 0;
  gid_t creatorGid = 0;
  unsigned mode = 0;  // the permission bits
};

struct SemaphoreState {
  unsigned value = 0;
  int waiters = 0;  // processes blocked waiting for the value to rise (GETNCNT)
  ProcessRef last;  // the last process whose semop, SETVAL or SETALL on it completed (GETPID)
};

struct SemaphoreSetState {
  int id = -1;
  std::array<SemaphoreState, kSemaphoreCount> semaphores{};
  Ownership ownership;
  std::time_t changed = 0;        // sem_ctime: made, or its values set or its mode changed
  std::time_t lastOperation = 0;  // sem_otime: 0 while no semop has ever completed on it

  // A creator sets the values right after making the set; until then all are 0 and no
  // operation has completed.
  [[nodiscard]] bool set_up() const;
};

struct SegmentState {
  int id = -1;
  std::size_t size = 0;
  unsigned long attachments = 0;  // as found before this tool attached
  ProcessRef creator;
  ProcessRef lastAttach;  // the last process that attached or detached it
  Ownership ownership;
};

// One used slot of the library's companion record: a registered process and the locks it
// holds, as the library counts them inside the counter mutex (docs/companion-record.md).
struct RecordSlot {
  int number = 0;  // its index in the record
  pid_t pid = 0;
  std::uint64_t startTicks = 0;
  bool alive = false;  // its liveness semaphore is taken: some thread of the process runs
  std::uint32_t registrations = 0;
  std::uint32_t readLocks = 0;
  std::uint32_t writeLocks = 0;
  std::uint32_t pendingStep = 0;
  std::uint32_t pendingCounterBefore = 0;
  std::uint32_t pendingLocksBefore = 0;
  std::uint32_t roomStep = 0;
};

// The companion record found beside the region, if any.
struct RecordState {
  int shmId = -1;
  int semId = -1;
  // Empty when the record is the one the region's creator made for this region; else why it is
  // not trusted (and then `slots` is empty).
  std::string distrust;
  std::vector<RecordSlot> slots;  // the used ones

  [[nodiscard]] bool trusted() const { return distrust.empty(); }
};

// A stretch of a text: its first byte and its length.
struct TextSpan {
  std::size_t at = 0;
  std::size_t length = 0;
};

struct RegionState {
  Region region{};
  key_t key = -1;
  std::optional<SemaphoreSetState> set;
  std::optional<SegmentState> segment;
  // A copy of the management area, taken while the semaphore values stayed as read around it.
  std::optional<LIB_SHARED_MEM_IFACE_MANAGMENT> management;
  // The library's companion record, read with the area; none when nothing lies under its key
  // (a region made by a process without it).
  std::optional<RecordState> record;
  // The library's own dump of that copy: the full dump when the segment could be read, else the
  // semaphore values alone, with the caller names as the area holds them.
  std::string dump;
  // Where in `dump` each caller name stands: text any local user can write, which output
  // escapes before it reaches a terminal.
  std::vector<TextSpan> foreignText;
  // False if SEMA_LIB_MGR could not be had, so the segment was attached without it.
  bool readUnderRegistrationLock = true;
  // False if the semaphores kept moving while the area was copied, look after look.
  bool consistent = true;
  std::vector<std::string> errors;  // what could not be read, and why

  [[nodiscard]] bool absent() const { return !set && !segment && errors.empty(); }
};

// One look at a region: the semaphore values, the segment's facts and a copy of its management
// area, then the values again, repeated a few times until the values agree around the copy.
// Each look leaves this tool's pid as the segment's last attach and as the last operation on
// SEMA_LIB_MGR; where a look finds it there, it shows what `earlier` (a look before) found instead.
RegionState read_region(const Region& region, const RegionState* earlier = nullptr);

}  // namespace zrqsm_tool
