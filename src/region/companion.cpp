/*
 * Keeps one table entry per region for this process, holding the attached companion record, its
 * semaphore set, the process's slot and the number of handles sharing them. The first join on a
 * region builds the record or opens and checks it, then claims a slot under the guard semaphore;
 * later joins only raise counts. Leaving runs the other way, and the last handle gives up the slot
 * before the mapping goes. A region whose record cannot be used is still joined, just without
 * record or slot.
 */
#include "region/companion.hpp"

#include "ipc/companion_layout.hpp"
#include "ipc/ipc_objects.hpp"
#include "ipc/own_process.hpp"
#include "ipc/semaphore_calls.hpp"
#include "lock/holder_account.hpp"
#include "region/registration.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace zrqsm {
namespace {

using companion::got;
using companion::put;
using companion::Record;
using companion::Slot;

// This process's part in one region's record, shared by its handles on that region.
struct Joined {
  companion::Record* record = nullptr;
  int shmId = -1;
  int semId = -1;
  // Can be null while record is set: the guard could not be taken or no slot was free.
  Slot* slot = nullptr;
  int handles = 0;
};

std::array<Joined, kRegionIds.size()> g_joined{};

// The id must be one of kRegionIds; for any other, find returns the end and the index would lie
// one past the last entry.
Joined& joined_for(std::int32_t projId) {
  const auto* at = std::find(kRegionIds.begin(), kRegionIds.end(), projId);
  return g_joined[static_cast<std::size_t>(at - kRegionIds.begin())];
}

// A forked child inherits the parent's handles and mappings, but not its liveness semaphores'
// undo: nothing the parent registered is the child's, and the child writes nothing of it.
void forget_registrations_in_child() {
  // With handles back at 0, leave_companion on an inherited handle returns before it reaches the
  // parent's slot, and the child's own first join claims a slot afresh.
  g_joined.fill(Joined{});
  accounts().forget_all();
}

void forget_registrations_at_fork() {
  // The static initialiser runs once per process, so repeated joins do not stack up further fork
  // handlers.
  static const bool installed =
      pthread_atfork(nullptr, nullptr, forget_registrations_in_child) == 0;
  static_cast<void>(installed);
}

// The region's own objects, as the companion is bound to them.
struct RegionFacts {
  int shmId = -1;
  int semId = -1;
  SegmentStatus segment;
};

key_t companion_key(const Handle& handle) {
  return make_key(key_path(), companion::key_project(handle.projId));
}

// Whatever lies under the companion key when the region was just made is bound to nothing.
// false when something is there that this process may not remove.
bool remove_unbound(key_t key) {
  const int shmId = open_companion_segment(key);
  // A failed open is acceptable only when the object does not exist; an object that was found must
  // also be removed successfully.
  if (shmId == -1 ? !last_error_is_missing() : remove_segment(shmId) != 0) {
    return false;
  }
  const int semId = open_companion_set(key);
  return semId == -1 ? last_error_is_missing() : remove_semaphore_set(semId) == 0;
}

void write_header(Record& record, const RegionFacts& region) {
  companion::Header& header = record.header;
  header.version = companion::kVersion;
  header.headerSize = sizeof(companion::Header);
  header.slotSize = sizeof(Slot);
  header.slotCount = companion::kSlotCount;
  header.regionShmId = region.shmId;
  header.regionSemId = region.semId;
  header.regionCreatorPid = region.segment.creator;
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  // The start time is known only for the calling process, so it is recorded only when that process
  // created the region's segment. It is split into halves: 0x100000005 is stored as low 5 and high
  // 1.
  if (own_process(pid, start) && static_cast<pid_t>(pid) == region.segment.creator) {
    header.regionCreatorStartLow = static_cast<std::uint32_t>(start);
    header.regionCreatorStartHigh = static_cast<std::uint32_t>(start >> 32U);
  }
  header.regionSegmentSize = static_cast<std::uint32_t>(region.segment.bytes);
  // The magic goes in last, so a header left half written does not pass header_is_bound.
  put(header.magic, companion::kMagic);
}

bool create_record(key_t key, const RegionFacts& region, Joined& joined) {
  if (!remove_unbound(key)) {
    return false;
  }
  const unsigned mode = region.segment.mode;
  joined.semId = create_companion_set(key, mode);
  if (joined.semId == -1) {
    return false;
  }
  joined.shmId = create_companion_segment(key, mode);
  void* base = joined.shmId == -1 ? nullptr : attach_segment(joined.shmId);
  // Any failure from here on removes both objects again, so no later open finds a half-made pair
  // under the key. The ids left in joined are cleared by join_record.
  if (set_up_companion_set(joined.semId) != 0 || base == nullptr) {
    if (base != nullptr) {
      detach_segment(base);
    }
    if (joined.shmId != -1) {
      remove_segment(joined.shmId);
    }
    remove_semaphore_set(joined.semId);
    return false;
  }
  joined.record = static_cast<Record*>(base);
  write_header(*joined.record, region);
  return true;
}

bool header_is_bound(const companion::Header& header, const RegionFacts& region) {
  return got(header.magic) == companion::kMagic && header.version == companion::kVersion &&
         header.headerSize == sizeof(companion::Header) && header.slotSize == sizeof(Slot) &&
         header.slotCount == static_cast<std::uint32_t>(companion::kSlotCount) &&
         header.regionShmId == region.shmId && header.regionSemId == region.semId &&
         header.regionCreatorPid == region.segment.creator &&
         header.regionSegmentSize == static_cast<std::uint32_t>(region.segment.bytes);
}

// The objects found under the companion key, used only if they are what the region's creator
// made for this very region: sizes, maker, mode and the binding in the header.
bool open_record(key_t key, const RegionFacts& region, Joined& joined) {
  joined.semId = open_companion_set(key);
  joined.shmId = open_companion_segment(key);
  SemaphoreSetStatus set;
  SegmentStatus segment;
  if (joined.semId == -1 || joined.shmId == -1 || semaphore_set_status(joined.semId, set) != 0 ||
      segment_status(joined.shmId, segment) != 0) {
    return false;
  }
  const SegmentStatus& made = region.segment;
  // Size and ownership are compared before attaching, so the header is read only from a segment of
  // exactly the record's size.
  if (set.semaphores != static_cast<unsigned long>(companion::kSemaphoreCount) ||
      segment.bytes != companion::kRecordSize || set.creatorUid != made.creatorUid ||
      segment.creatorUid != made.creatorUid || set.mode != made.mode || segment.mode != made.mode) {
    return false;
  }
  void* base = attach_segment(joined.shmId);
  if (base == nullptr) {
    return false;
  }
  if (!header_is_bound(static_cast<Record*>(base)->header, region)) {
    detach_segment(base);
    return false;
  }
  joined.record = static_cast<Record*>(base);
  return true;
}

// The start time is not reset here; claim_slot overwrites it before it sets a new pid.
void clear_slot(Slot& slot) {
  put(slot.registrations, 0);
  put(slot.readLocks, 0);
  put(slot.writeLocks, 0);
  put(slot.pendingStep, companion::kNoStep);
  put(slot.roomStep, companion::kNoRoomStep);
  put(slot.pid, 0);
}

// Under the guard: a slot no live process holds (its liveness semaphore is 1) and that shows
// nothing a recovery still has to give back.
Slot* claim_slot(const Joined& joined) {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  if (!own_process(pid, start)) {
    return nullptr;
  }
  for (int i = 0; i < companion::kSlotCount; ++i) {
    const std::uint16_t liveness = companion::liveness_semaphore(i);
    Slot& slot = joined.record->slots[static_cast<std::size_t>(i)];
    // For example, slot 0 with liveness 0 is passed over as in use, and slot 1 with liveness 1 but
    // a pid and a lock still on show is left for recovery. Slot 2 with liveness 1 and pid 0 is
    // claimed.
    if (semaphore_value(joined.semId, liveness) != 1 ||
        (got(slot.pid) != 0 && companion::holds_anything(slot))) {
      continue;
    }
    clear_slot(slot);
    put(slot.startLow, static_cast<std::uint32_t>(start));
    put(slot.startHigh, static_cast<std::uint32_t>(start >> 32U));
    put(slot.registrations, 1);
    put(slot.pid, pid);
    if (take_with_undo(joined.semId, liveness, false) == TakeOutcome::taken) {
      return &slot;
    }
    // Without its liveness semaphore the slot is not ours; pid 0 makes it claimable again and the
    // search moves on.
    put(slot.pid, 0);
  }
  return nullptr;
}

int slot_number(const Joined& joined) {
  return static_cast<int>(joined.slot - joined.record->slots.data());
}

void give_up_slot(Joined& joined) {
  if (joined.slot == nullptr) {
    return;
  }
  if (take_with_undo(joined.semId, companion::kGuard, true) != TakeOutcome::taken) {
    return;
  }
  Slot& slot = *joined.slot;
  const std::uint32_t left = got(slot.registrations) - 1;
  put(slot.registrations, left);
  // A slot that still shows a lock keeps its contents and its liveness semaphore, so claim_slot in
  // other processes goes on passing it over.
  if (left == 0 && !companion::holds_anything(slot)) {
    clear_slot(slot);
    give_with_undo(joined.semId, companion::liveness_semaphore(slot_number(joined)));
  }
  give_with_undo(joined.semId, companion::kGuard);
}

// The process's first handle on the region: find or make the record and claim a slot in it.
void join_record(const Handle& handle, bool regionMadeNow, Joined& joined) {
  RegionFacts region{handle.shmId, handle.semId, {}};
  if (segment_status(handle.shmId, region.segment) != 0) {
    return;
  }
  const key_t key = companion_key(handle);
  if (key == -1 ||
      !(regionMadeNow ? create_record(key, region, joined) : open_record(key, region, joined))) {
    joined = Joined{};
    return;
  }
  if (take_with_undo(joined.semId, companion::kGuard, true) == TakeOutcome::taken) {
    joined.slot = claim_slot(joined);
    give_with_undo(joined.semId, companion::kGuard);
  }
}

}  // namespace

bool join_companion(Handle& handle, bool regionMadeNow) {
  forget_registrations_at_fork();
  Joined& joined = joined_for(handle.projId);
  if (joined.handles == 0) {
    join_record(handle, regionMadeNow, joined);
  } else if (joined.slot != nullptr) {
    put(joined.slot->registrations, got(joined.slot->registrations) + 1);
  }
  if (!accounts().add(&handle, joined.record, joined.slot)) {
    if (joined.handles == 0) {
      give_up_slot(joined);
    }
    return false;
  }
  ++joined.handles;
  return true;
}

bool is_own_registration(const Handle& handle) { return accounts().has(&handle); }

void leave_companion(Handle& handle, bool regionRemoved) {
  // The account goes first, as it was given pointers into the record that may be unmapped below.
  accounts().remove(&handle);
  Joined& joined = joined_for(handle.projId);
  if (joined.handles == 0) {
    return;
  }
  // With two handles, the first leave takes both the handle count and the slot's registrations
  // from 2 to 1; the second brings handles to 0 and leaves the last registration to give_up_slot.
  --joined.handles;
  if (joined.handles == 0) {
    give_up_slot(joined);
  } else if (joined.slot != nullptr) {
    put(joined.slot->registrations, got(joined.slot->registrations) - 1);
  }
  // This follows give_up_slot, which still needs the semaphore set. Removing a System V segment
  // only marks it, so the mapping stays usable until the detach, also for this process's remaining
  // handles.
  if (regionRemoved && joined.record != nullptr) {
    remove_segment(joined.shmId);
    remove_semaphore_set(joined.semId);
  }
  if (joined.handles == 0 && joined.record != nullptr) {
    detach_segment(joined.record);
  }
  if (joined.handles == 0) {
    joined = Joined{};
  }
}

}  // namespace zrqsm
