#include "judge/plan_dead_holder.hpp"

#include "judge/plan_record.hpp"

namespace zrqsm_tool::planning {
namespace {

bool plan_dead_unlock(PlanState& p, const Holds& h);

// A registration or unregistration. Only the unregistration touches the lock, by counting its
// handle's readers out; with no reader counted in it had none left.
bool plan_dead_gate(PlanState& p, const Holds& h) {
  if (h.semaphores.size() > (h.has(M) ? 2U : 1U)) {
    return refuse_ambiguous(p, h, "no library call holds that together.");
  }
  // Readers that the library's record accounts for are settled slot by slot, whatever the gate's
  // holder did; only a reader no slot accounts for may be one it was counting out.
  const bool allOnRecord = record_trusted(p) && readers_without_record(p) == 0;
  if (p.model.readerCount != 0 && !allOnRecord) {
    return refuse_ambiguous(p, h,
                            "it may have been counting its handle's readers out, and "
                            "readerCount cannot say how far it got.");
  }
  adopt(p, L);
  if (h.has(M)) {
    adopt(p, M);
    expect_counts(p);
    give_back(p, M, "");
  }
  give_back(p, L, ": it died registering or unregistering");
  return true;
}

// It took the room while holding the turnstile: a writer inside its lock, or a first reader
// that took the room for all readers.
bool plan_dead_turnstile_and_room(PlanState& p, const Holds& h) {
  if (p.model.writerActive == 1) {
    give_back(p, T, ": a writer that died before it let the next caller in");
    clear_trace(p, true, T, kWriterHolds);
    give_back_try_gate(p, h);
    writer_unlock_for_dead_writer(p);
    return true;
  }
  if (p.model.readerCount != 0) {
    return refuse_ambiguous(p, h,
                            "it may be a reader counted in, and the counts cannot tell it from "
                            "a writer that waited for other readers.");
  }
  take_mutex(p);
  expect_counts(p);
  expect_room_stays_held(p);
  release_mutex(p);
  clear_trace(p, true, R, kWriterHolds);
  give_back(p, R, ": a writer that died before it marked itself active");
  clear_trace(p, true, T, kWriterHolds);
  give_back(p, T, "");
  give_back_try_gate(p, h);
  return true;
}

// Holding the turnstile and not the room: a writer waiting for the room (a try-lock's writer
// lock also holds the try gate), or a reader on its way in. Which one the counts tell:
// - no reader counted in: it counted nobody in;
// - one reader counted in while the room is free or a writer holds it: it was the first reader,
//   counted in and not yet in the room, so that count is its own and goes with it;
// - readers counted in and holding the room: it waited for them as a writer, or it was a later
//   reader. Giving the turnstile back lets no writer in beside them either way; a later reader
//   that had counted itself in stays counted, and the room then stays with the readers.
bool plan_dead_turnstile(PlanState& p, const Holds& h) {
  const bool firstReaderCountedIn = !h.has(D) && only_count_is_turnstile_holders(p);
  if (firstReaderCountedIn) {
    take_mutex(p);
    expect_counts(p);
    count_reader_out(p);
    release_mutex(p);
    clear_reader_turnstile_trace(p);
    give_back(p, T, ": a first reader that died before it took the room");
    return true;
  }
  if (p.model.readerCount != 0 && !(held(p, R) && p.model.writerActive == 0)) {
    return refuse_ambiguous(p, h,
                            "readerCount " + std::to_string(p.model.readerCount) +
                                " and writerActive " + std::to_string(p.model.writerActive) +
                                " are not a state a lock call passes through.");
  }
  if (p.model.readerCount != 0) {
    take_mutex(p);
    expect_counts(p);
    expect_held(p, R);
    release_mutex(p);
    if (!h.has(D)) {
      p.plan.notes.push_back(
          {"reader-count-may-stay-high",
           "If " + pid_text(h.pid) +
               " was a reader that had counted itself in, readerCount stays one too high: writers "
               "then wait until every program of the region has stopped and recover has run."});
    }
  }
  clear_trace(p, true, R, kWriterWaitingForTheRoom);
  clear_trace(p, true, T, kWriterHolds);
  clear_reader_turnstile_trace(p);
  give_back(
      p, T,
      h.has(D) || p.model.readerCount != 0 ? ": a writer that died waiting for the room" : "");
  give_back_try_gate(p, h);
  return true;
}

// The room alone, last taken by it.
void plan_dead_room(PlanState& p, const Holds& h) {
  if (p.model.writerActive == 1) {
    writer_unlock_for_dead_writer(p);
  } else if (p.model.readerCount == 0) {
    // Nobody is counted in and no writer is active: it counted the last reader out, or
    // cleared its writerActive, and died before it gave the room back.
    take_mutex(p);
    expect_counts(p);
    expect_room_stays_held(p);
    if (record_trusted(p)) {
      // A running last reader or writer may still owe the room its group took: the record
      // tells, under the counter mutex.
      clear_trace(p, true, R, kWriterHolds);
      give_back_free_room(p);
      release_mutex(p);
    } else {
      release_mutex(p);
      clear_trace(p, true, R, kWriterHolds);
      give_back(p, R, ": nobody is counted in and no writer is active");
    }
  }
  // Readers counted in: check_readers_inside says why that is not recovered here.
  give_back_try_gate(p, h);
}

// A writer's lock holding the counter mutex, between taking the room and marking itself
// active (or just after). It holds the write lock either way; the give-back is its unlock.
bool plan_dead_writer_under_mutex(PlanState& p, const Holds& h) {
  if (p.model.readerCount != 0) {
    return refuse_ambiguous(p, h, "readers are counted in, which no writer's lock leaves.");
  }
  unlock_under_dead_writers_mutex(p, "", ": a writer that died inside its lock");
  clear_trace(p, true, T, kWriterHolds);
  give_back(p, T, "");
  give_back_try_gate(p, h);
  return true;
}

// It holds the counter mutex, so what it changed under it is exactly what the counters show;
// whether it had changed them yet is told by what else it holds.
bool plan_dead_mutex(PlanState& p, const Holds& h) {
  if (h.has(T)) {
    // A reader's lock, counting itself in: with readerCount 0 it has not yet. While it holds
    // the turnstile nobody else can count in, so with no reader in the room (the room free,
    // or held by an active writer) a count of 1 is its own.
    const bool ownCount = only_count_is_turnstile_holders(p);
    if (p.model.readerCount != 0 && !ownCount) {
      return refuse_ambiguous(p, h,
                              "it was counting itself in as a reader, and readerCount cannot "
                              "say whether it had.");
    }
    adopt(p, M);
    expect_counts(p);
    if (ownCount) {
      count_reader_out(p);
    }
    clear_reader_turnstile_trace(p);
    give_back(p, M,
              ownCount ? ": a first reader that died counted in"
                       : ": a reader that died before it counted itself in");
    give_back(p, T, "");
    return true;
  }
  if (h.has(D)) {
    // A try-lock reading writerActive: it changes nothing under the mutex.
    adopt(p, M);
    clear_trace(p, true, M, kWriterHolds);
    give_back(p, M, ": a try-lock that died looking at writerActive");
    give_back_try_gate(p, h);
    return true;
  }
  return plan_dead_unlock(p, h);
}

// An unlock holding the counter mutex: a reader's counting out, or a writer's clearing
// writerActive.
bool plan_dead_unlock(PlanState& p, const Holds& h) {
  if (p.model.readerCount != 0) {
    return refuse_ambiguous(p, h,
                            "it may have been counting a reader out, and readerCount cannot "
                            "say whether it had.");
  }
  if (p.model.writerActive == 1 && h.has(R)) {
    // The active writer's own unlock, before it cleared writerActive: finish it. No lock call
    // holds the room and the counter mutex without the turnstile.
    unlock_under_dead_writers_mutex(p, ": a writer's unlock that died under it",
                                    ": the writer's unlock");
    return true;
  }
  const bool roomLeftOver =
      held(p, R) && p.model.writerActive == 0 &&
      (p.model.holders[R] == h.pid || holder_state(p, R) == ProcessState::dead);
  if (held(p, R) && p.model.writerActive == 0 && !roomLeftOver && !writer_in_lock_holds_room(p)) {
    return refuse_ambiguous(p, h,
                            "the room is held by running " + pid_text(p.model.holders[R]) +
                                " with no reader counted in and no writer active, and the "
                                "counts cannot say whose unlock that was.");
  }
  adopt(p, M);
  expect_counts(p);
  clear_trace(p, true, M, kWriterHolds);
  clear_trace(p, false, M, kReaderUnlockHolds);
  clear_trace(p, false, R, kReaderUnlockHolds);
  if (roomLeftOver) {
    expect_room_stays_held(p);
  }
  give_back(p, M, ": an unlock that died under it");
  if (roomLeftOver) {
    clear_trace(p, true, R, kWriterHolds);
    give_back(p, R, ": nobody is counted in and no writer is active");
  }
  return true;
}

}  // namespace

bool plan_dead(PlanState& p, pid_t pid) {
  Holds h{pid, {}};
  for (int s = 0; s < kSemaphoreCount; ++s) {
    if (held_by(p, s, pid)) {
      h.semaphores.insert(s);
    }
  }
  if (h.has(L)) {
    return plan_dead_gate(p, h);
  }
  if (h.has(M)) {
    return h.has(T) && h.has(R) ? plan_dead_writer_under_mutex(p, h) : plan_dead_mutex(p, h);
  }
  if (h.has(T) && h.has(R)) {
    return plan_dead_turnstile_and_room(p, h);
  }
  if (h.has(T)) {
    return plan_dead_turnstile(p, h);
  }
  if (h.has(R)) {
    plan_dead_room(p, h);
  } else if (h.has(D)) {
    // A try-lock before its writer lock took anything else: the gate alone.
    give_back(p, D, ": a try-lock that died before it took the lock");
    clear_trace(p, true, D, kWriterHolds);
  }
  return true;
}

}  // namespace zrqsm_tool::planning
