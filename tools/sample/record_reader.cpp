/*
 * Reads the record that lies beside a region as a segment and a semaphore set of its own, and
 * decides whether it belongs to that region. The checks go from existence to sizes, maker, header
 * and binding, and each later step runs only while the record is still trusted. A refused record
 * is still returned with its ids and the reason, so callers must ask whether it is trusted before
 * using its slots. Only the absence of both objects gives no record at all.
 */
#include "sample/record_reader.hpp"

#include "ipc/companion_layout.hpp"
#include "ipc/semctl_argument.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace zrqsm_tool {
namespace {

namespace companion = zrqsm::companion;

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Why the record under the key is not the one made for this region; empty when it is.
std::string distrust_of(const companion::Header& header, const RegionState& state) {
  // Segment and set are followed unchecked here: read_record refuses the record earlier when the
  // region lacks either.
  const SegmentState& segment = *state.segment;
  if (companion::got(header.magic) != companion::kMagic || header.version != companion::kVersion ||
      header.headerSize != sizeof(companion::Header) ||
      header.slotSize != sizeof(companion::Slot) ||
      header.slotCount != static_cast<std::uint32_t>(companion::kSlotCount)) {
    return "its header is not the library's";
  }
  // The ids alone could be given out again after a removal, so the creator's pid and the size must
  // match too. The size is compared in the 32 bits the header keeps.
  if (header.regionShmId != segment.id || header.regionSemId != state.set->id ||
      header.regionCreatorPid != segment.creator.pid ||
      header.regionSegmentSize != static_cast<std::uint32_t>(segment.size)) {
    return "it is bound to another segment or set than the region's";
  }
  return {};
}

RecordSlot slot_of(const companion::Slot& slot, int number, int liveness) {
  RecordSlot s;
  s.number = number;
  s.pid = static_cast<pid_t>(companion::got(slot.pid));
  s.startTicks =
      (std::uint64_t{companion::got(slot.startHigh)} << 32U) | companion::got(slot.startLow);
  // The liveness semaphore reads 0 while the process lives; any other value marks the slot's
  // process as ended.
  s.alive = liveness == 0;
  s.registrations = companion::got(slot.registrations);
  s.readLocks = companion::got(slot.readLocks);
  s.writeLocks = companion::got(slot.writeLocks);
  s.pendingStep = companion::got(slot.pendingStep);
  s.pendingCounterBefore = companion::got(slot.pendingCounterBefore);
  s.pendingLocksBefore = companion::got(slot.pendingLocksBefore);
  s.roomStep = companion::got(slot.roomStep);
  return s;
}

// The slots and their liveness semaphores, read once each.
void read_slots(RecordState& record, const companion::Record& shared) {
  // GETALL writes one value per semaphore and takes no length, so this array holds only because
  // read_record has already compared the set's size with the same constant.
  std::array<unsigned short, companion::kSemaphoreCount> values{};
  zrqsm::SemctlArgument arg{};
  arg.array = values.data();
  if (semctl(record.semId, 0, GETALL, arg) == -1) {
    // Without the semaphores no slot's liveness is known, so the record loses its trust and no
    // slots are listed.
    record.distrust = failure("semctl GETALL of the record's set");
    return;
  }
  for (int i = 0; i < companion::kSlotCount; ++i) {
    const companion::Slot& slot = shared.slots[static_cast<std::size_t>(i)];
    // Pid 0 marks an unused slot. The number keeps the place in the shared table: with slots 0 and
    // 3 in use, the list has two entries, numbered 0 and 3.
    if (companion::got(slot.pid) != 0) {
      record.slots.push_back(slot_of(slot, i, values[companion::liveness_semaphore(i)]));
    }
  }
}

}  // namespace

std::optional<RecordState> read_record(const RegionState& state) {
  const key_t key = ftok(key_path(), companion::key_project(state.region.id));
  const int shmId = key == -1 ? -1 : shmget(key, 0, 0);
  const int semId = key == -1 ? -1 : semget(key, 0, 0);
  if (shmId == -1 && semId == -1 && errno == ENOENT) {
    return std::nullopt;
  }
  RecordState record;
  record.shmId = shmId;
  record.semId = semId;
  semid_ds set{};
  zrqsm::SemctlArgument arg{};
  arg.buf = &set;
  shmid_ds segment{};
  if (shmId == -1 || semId == -1) {
    record.distrust = "only one of its two objects exists";
  } else if (semctl(semId, 0, IPC_STAT, arg) == -1 || shmctl(shmId, IPC_STAT, &segment) == -1) {
    record.distrust = failure("IPC_STAT of the record's objects");
  } else if (set.sem_nsems != static_cast<unsigned long>(companion::kSemaphoreCount) ||
             segment.shm_segsz != companion::kRecordSize) {
    // Settled before attaching, as both the header and the slots are read at fixed places.
    record.distrust = "its objects are not of the record's sizes";
  } else if (!state.segment || !state.set ||
             segment.shm_perm.cuid != state.segment->ownership.creatorUid ||
             set.sem_perm.cuid != state.segment->ownership.creatorUid) {
    // The creator's uid is compared, not the owner's, because IPC_SET can change the owner but not
    // the creator.
    record.distrust = "it was not made by the region's maker";
  }
  if (!record.trusted()) {
    return record;
  }
  void* base = shmat(shmId, nullptr, SHM_RDONLY);
  if (reinterpret_cast<std::intptr_t>(base) == -1) {  // shmat's (void*)-1
    record.distrust = failure("shmat of the record");
    return record;
  }
  // This refers to the live segment, not to a copy, so other processes may change it during the
  // reading.
  const auto& shared = *static_cast<const companion::Record*>(base);
  record.distrust = distrust_of(shared.header, state);
  if (record.trusted()) {
    // This can still withdraw the trust, if the semaphores cannot be read.
    read_slots(record, shared);
  }
  // Detached only now that the slots are copied; the shared reference is dead from here on.
  shmdt(base);
  return record;
}

}  // namespace zrqsm_tool
