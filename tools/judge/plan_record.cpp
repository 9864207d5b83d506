#include "judge/plan_record.hpp"

#include "ipc/companion_layout.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace zrqsm_tool::planning {
namespace {

namespace companion = zrqsm::companion;

// A dead process on record whose read locks can be counted out on their own: it was in no step
// of a lock call (nothing pending, no room step) and holds no semaphore but the room, which it
// may have taken for all readers as the first of them.
bool counted_out_alone(const PlanState& p, const RecordSlot& slot) {
  if (slot.alive || slot.readLocks == 0 || slot.writeLocks != 0 ||
      slot.pendingStep != companion::kNoStep || slot.roomStep != companion::kNoRoomStep) {
    return false;
  }
  constexpr std::array<int, 4> kOthers = {T, M, D, L};
  return std::ranges::none_of(kOthers, [&](int s) { return held_by(p, s, slot.pid); });
}

}  // namespace

bool settled_read_locks(const RecordSlot& slot, std::uint32_t readerCount, std::uint32_t& reads) {
  reads = slot.readLocks;
  if (slot.pendingStep != companion::kReaderIn && slot.pendingStep != companion::kReaderOut) {
    return true;
  }
  const bool in = slot.pendingStep == companion::kReaderIn;
  const std::uint32_t after = in ? slot.pendingCounterBefore + 1 : slot.pendingCounterBefore - 1;
  if (readerCount == slot.pendingCounterBefore) {
    reads = slot.pendingLocksBefore;
  } else if (readerCount == after) {
    reads = in ? slot.pendingLocksBefore + 1 : slot.pendingLocksBefore - 1;
  } else {
    return false;
  }
  return true;
}

std::uint32_t readers_without_record(const PlanState& p) {
  if (!p.region.record || !p.region.record->trusted()) {
    return 0;
  }
  std::uint32_t onRecord = 0;
  for (const RecordSlot& slot : p.region.record->slots) {
    std::uint32_t reads = 0;
    if (settled_read_locks(slot, p.model.readerCount, reads)) {
      onRecord += reads;
    }
  }
  return p.model.readerCount > onRecord ? p.model.readerCount - onRecord : 0;
}

void plan_dead_readers_on_record(PlanState& p) {
  // A dead holder of the counter mutex is planned first, on its own.
  if (!p.region.record || !p.region.record->trusted() || p.model.writerActive != 0 ||
      (held(p, M) && holder_state(p, M) == ProcessState::dead)) {
    return;
  }
  std::vector<const RecordSlot*> dead;
  std::uint32_t deadReads = 0;
  for (const RecordSlot& slot : p.region.record->slots) {
    if (counted_out_alone(p, slot)) {
      dead.push_back(&slot);
      deadReads += slot.readLocks;
    }
  }
  if (dead.empty()) {
    return;
  }
  if (deadReads > p.model.readerCount) {
    refuse(p, "the record shows " + std::to_string(deadReads) +
                  " read locks of dead processes, more than readerCount " +
                  std::to_string(p.model.readerCount) + ": it does not match the region.");
    return;
  }
  take_mutex(p);
  expect_counts(p);
  for (const RecordSlot* slot : dead) {
    step(p, {.action = Action::count_record_readers_out,
             .pid = slot->pid,
             .readerCount = slot->readLocks,
             .record = slot->number,
             .text = "count the " + std::to_string(slot->readLocks) + " read lock" +
                     (slot->readLocks == 1 ? "" : "s") + " of dead " + pid_text(slot->pid) +
                     " out of readerCount"});
    p.model.readerCount -= slot->readLocks;
  }
  // While readers were counted in, the room was theirs; with none left it goes back here, under
  // the counter mutex, so no reader counts itself in meanwhile.
  if (p.model.readerCount == 0 && held(p, R)) {
    step(p, {.action = Action::give_back_readers_room,
             .semaphore = R,
             .text = "give back " + name_of(R) + ", which the readers held: none is left"});
    p.model.values[R] = 1;
    p.model.holders[R] = 0;
  } else if (p.model.readerCount != 0) {
    p.plan.notes.push_back(std::to_string(p.model.readerCount) + " reader" +
                           (p.model.readerCount == 1 ? " stays" : "s stay") +
                           " counted in; the last of them gives " + name_of(R) + " back.");
  }
  release_mutex(p);
}

}  // namespace zrqsm_tool::planning
