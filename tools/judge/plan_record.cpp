#include "judge/plan_record.hpp"

#include "ipc/companion_layout.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace zrqsm_tool::planning {
namespace {

namespace companion = zrqsm::companion;

constexpr std::array<int, kSemaphoreCount> kAll = {T, R, M, D, L};

const RecordSlot* slot_of(const PlanState& p, pid_t pid) {
  for (const RecordSlot& slot : p.region.record->slots) {
    if (slot.pid == pid) {
      return &slot;
    }
  }
  return nullptr;
}

bool holds_any_semaphore(const PlanState& p, pid_t pid) {
  return std::ranges::any_of(kAll, [&](int s) { return held_by(p, s, pid); });
}

bool shows_anything(const PlanState& p, const RecordSlot& slot) {
  return slot.readLocks != 0 || slot.writeLocks != 0 || slot.pendingStep != companion::kNoStep ||
         slot.roomStep != companion::kNoRoomStep || holds_any_semaphore(p, slot.pid);
}

// What the slot holds once its step under way is settled: a process that died inside the counter
// mutex made its change or did not, and the counter, which nobody changed since, says which.
struct Settled {
  std::uint32_t reads = 0;
  std::uint32_t writes = 0;
};

bool settle(const PlanState& p, const RecordSlot& slot, Settled& out) {
  out.writes = slot.writeLocks;
  if (!settled_read_locks(slot, p.model.readerCount, out.reads)) {
    return false;
  }
  if (slot.pendingStep == companion::kWriterIn) {
    out.writes = p.model.writerActive == 1 ? 1 : slot.pendingLocksBefore;
  } else if (slot.pendingStep == companion::kWriterOut) {
    out.writes = p.model.writerActive == 0 ? 0 : slot.pendingLocksBefore;
  }
  return true;
}

// A room left taken by a process on record is looked at again under the counter mutex: given
// back only if it is held for nobody (act/recover_run says when). A take by a running process
// without a record cannot be told from a writer on its way in.
bool room_may_be_left_over(PlanState& p) {
  if (!held(p, R) || p.model.writerActive != 0) {
    return false;
  }
  if (holder_state(p, R) != ProcessState::dead && slot_of(p, p.model.holders[R]) == nullptr) {
    refuse(p, "room-taker-without-record",
           name_of(R) + " is held by running " + pid_text(p.model.holders[R]) +
               ", of which the library has no record: it cannot be told whether it is on its "
               "way in as a writer.");
    return false;
  }
  return true;
}

// The counter mutex (adopted, or the tool's own take), then the turnstile, the try gate and the
// registration gate where its take was the last.
void give_back_its_semaphores(PlanState& p, pid_t pid, bool mutex, bool gate) {
  if (mutex) {
    give_back(p, M, ": it died inside the counter mutex");
  } else {
    release_mutex(p);
  }
  for (const int s : {T, D}) {
    if (held_by(p, s, pid)) {
      give_back(p, s, "");
    }
  }
  if (gate) {
    give_back(p, L, ": it died registering or unregistering");
  }
}

void plan_slot(PlanState& p, const RecordSlot& slot) {
  const pid_t pid = slot.pid;
  const bool gate = held_by(p, L, pid);
  const bool mutex = held_by(p, M, pid);
  if (slot.pendingStep != companion::kNoStep && !mutex) {
    refuse(p, "record-mismatch",
           "the record shows dead " + pid_text(pid) +
               " inside the counter mutex, which it does not hold: it does not match the "
               "region.");
    return;
  }
  Settled settled;
  if (!settle(p, slot, settled) || settled.reads > p.model.readerCount) {
    refuse(p, "record-mismatch",
           "the record of dead " + pid_text(pid) + " does not match readerCount " +
               std::to_string(p.model.readerCount) + ".");
    return;
  }
  if (gate) {
    adopt(p, L);
  }
  // Only while it holds the counter mutex are the counters frozen as sampled; otherwise running
  // processes change them, and its own read locks stay counted whatever they do.
  if (mutex) {
    adopt(p, M);
    expect_counts(p);
  } else {
    take_mutex(p);
  }
  const bool writer = settled.writes != 0 && p.model.writerActive != 0;
  step(p, {.action = Action::settle_record_slot,
           .pid = pid,
           .readerCount = settled.reads,
           .writerActive = writer ? 1U : 0U,
           .record = slot.number,
           .text = "count the " + std::to_string(settled.reads) + " read lock" +
                   (settled.reads == 1 ? "" : "s") + (writer ? " and the write lock" : "") +
                   " of dead " + pid_text(pid) + " out, as the library's record shows them"});
  p.model.readerCount -= settled.reads;
  if (writer) {
    p.model.writerActive = 0;
  }
  if (room_may_be_left_over(p)) {
    give_back_free_room(p);
  }
  give_back_its_semaphores(p, pid, mutex, gate);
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
  if (!record_trusted(p)) {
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

std::set<pid_t> plan_dead_on_record(PlanState& p) {
  std::set<pid_t> planned;
  if (!record_trusted(p)) {
    return planned;
  }
  // A dead holder of the counter mutex that the record does not know is planned by the
  // semaphores alone, before these.
  if (held(p, M) && holder_state(p, M) == ProcessState::dead &&
      slot_of(p, p.model.holders[M]) == nullptr) {
    return planned;
  }
  // The holder of the counter mutex first: every other one needs it. Two passes keep the record's
  // order otherwise (std::stable_partition's temporary buffer is deprecated in C++20's library).
  std::vector<const RecordSlot*> dead;
  for (const bool holdsMutex : {true, false}) {
    for (const RecordSlot& slot : p.region.record->slots) {
      if (!slot.alive && shows_anything(p, slot) && held_by(p, M, slot.pid) == holdsMutex) {
        dead.push_back(&slot);
      }
    }
  }
  for (const RecordSlot* slot : dead) {
    plan_slot(p, *slot);
    if (!p.plan.refusals.empty()) {
      return planned;
    }
    planned.insert(slot->pid);
  }
  return planned;
}

}  // namespace zrqsm_tool::planning
