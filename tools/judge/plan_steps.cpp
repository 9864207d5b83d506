#include "judge/plan_steps.hpp"

#include "ipc/record_table.hpp"

#include <utility>

namespace zrqsm_tool::planning {

bool held(const PlanState& p, int s) { return p.model.values[s] == 0; }
// As the sample found the process that took `s` last; a pid of 0 is one this namespace
// cannot see.
ProcessState holder_state(const PlanState& p, int s) {
  return p.model.holders[s] <= 0 ? ProcessState::not_visible
                                 : p.region.set->semaphores[s].last.state;
}
bool held_by(const PlanState& p, int s, pid_t pid) {
  return held(p, s) && p.model.holders[s] == pid;
}

void refuse(PlanState& p, const char* code, std::string text) {
  p.plan.refusals.push_back({code, std::move(text)});
}
void step(PlanState& p, Step s) { p.plan.steps.push_back(std::move(s)); }

void give_back(PlanState& p, int s, const std::string& why) {
  step(p,
       {.action = Action::give_back,
        .semaphore = s,
        .pid = p.model.holders[s],
        .text = "give back " + name_of(s) + " held by dead " + pid_text(p.model.holders[s]) + why});
  p.model.values[s] = 1;
  p.model.holders[s] = 0;
}

void expect_held(PlanState& p, int s) {
  step(p,
       {.action = Action::expect_held,
        .semaphore = s,
        .pid = p.model.holders[s],
        .text = "check that " + name_of(s) + " is still held by " + pid_text(p.model.holders[s])});
}

// The room at 0 with nobody counted in and no writer active is also what a running last
// reader shows between giving the counter mutex back and giving the room back; it gives the
// room back within moments, so the room counts as left over only if it stays taken.
void expect_room_stays_held(PlanState& p) {
  step(p, {.action = Action::expect_held,
           .semaphore = R,
           .pid = p.model.holders[R],
           .text = "check that " + name_of(R) + " stays held by " + pid_text(p.model.holders[R]) +
                   " for a moment",
           .settle = true});
}

void expect_counts(PlanState& p) {
  step(p, {.action = Action::expect_counts,
           .readerCount = p.model.readerCount,
           .writerActive = p.model.writerActive,
           .text = "check readerCount " + std::to_string(p.model.readerCount) +
                   " and writerActive " + std::to_string(p.model.writerActive)});
}

void take_mutex(PlanState& p) {
  step(p, {.action = Action::take_counter_mutex,
           .semaphore = M,
           .text = "take " + name_of(M) + " (with undo)"});
}

void release_mutex(PlanState& p) {
  step(p, {.action = Action::release_counter_mutex,
           .semaphore = M,
           .text = "give " + name_of(M) + " back"});
}

void give_back_free_room(PlanState& p) {
  step(p, {.action = Action::give_back_free_room,
           .semaphore = R,
           .pid = p.model.holders[R],
           .text = "give back " + name_of(R) +
                   " if it is held for nobody: no reader inside, "
                   "no writer active or on its way in"});
  if (p.model.readerCount == 0) {
    p.model.values[R] = 1;
    p.model.holders[R] = 0;
  }
}

bool record_trusted(const PlanState& p) { return p.region.record && p.region.record->trusted(); }

void adopt(PlanState& p, int s) {
  step(p, {.action = Action::adopt,
           .semaphore = s,
           .pid = p.model.holders[s],
           .text = "take over " + name_of(s) + " from dead " + pid_text(p.model.holders[s])});
}

void clear_writer_active(PlanState& p) {
  step(p, {.action = Action::clear_writer_active, .text = "clear writerActive"});
  p.model.writerActive = 0;
}

void count_reader_out(PlanState& p) {
  step(p, {.action = Action::count_reader_out, .text = "count the dead reader out of readerCount"});
  --p.model.readerCount;
}

// Clears the depths of the trace records that show a hold of `semaphore` as `patterns` draw it.
void clear_trace(PlanState& p, bool writer, int semaphore, std::span<const HoldPattern> patterns) {
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table =
      writer ? p.region.management->writerInfos : p.region.management->readerInfos;
  const int count = writer ? LIB_SHARED_MEM_IFACE_WRITER_INFOS : LIB_SHARED_MEM_IFACE_READER_INFOS;
  const int used = static_cast<int>(zrqsm::used_records(table, count).size());
  for (int r = 0; r < used; ++r) {
    for (const HoldPattern& pattern : patterns) {
      const bool shows =
          pattern.semaphore == semaphore && table[r].semas[pattern.depth] == semaphore &&
          (pattern.otherDepth < 0 || table[r].semas[pattern.otherDepth] == pattern.otherValue);
      if (shows) {
        clear_depth(p, writer, r, pattern.depth, semaphore);
      }
    }
  }
}

// The record of the reader that holds the turnstile past its wait: the turnstile at depth 0,
// and the counter mutex it waits for or holds (depth 1) or the room it waits for (depth 2).
// Only one process holds the turnstile, so no other reader's record shows that.
void clear_reader_turnstile_trace(PlanState& p) {
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table = p.region.management->readerInfos;
  const int used =
      static_cast<int>(zrqsm::used_records(table, LIB_SHARED_MEM_IFACE_READER_INFOS).size());
  for (int r = 0; r < used; ++r) {
    const unsigned char* semas = table[r].semas;
    if (semas[depth::kReaderTurnstile] != T ||
        (semas[depth::kReaderMutex] != M && semas[depth::kReaderRoom] != R)) {
      continue;
    }
    for (const auto& [at, semaphore] :
         {std::pair{depth::kReaderTurnstile, T}, std::pair{depth::kReaderMutex, M},
          std::pair{depth::kReaderRoom, R}}) {
      if (semas[at] == semaphore) {
        clear_depth(p, false, r, at, semaphore);
      }
    }
  }
}

void clear_depth(PlanState& p, bool writer, int record, int depth, int semaphore) {
  if (p.cleared.contains({writer, record, depth})) {
    return;
  }
  p.cleared.insert({writer, record, depth});
  step(p, {.action = Action::clear_trace,
           .semaphore = semaphore,
           .writerRecord = writer,
           .record = record,
           .depth = depth,
           .text = std::string("clear depth ") + std::to_string(depth) + " of " +
                   (writer ? "writer " : "reader ") + std::to_string(record + 1) + " (" +
                   name_of(semaphore) + ")"});
}

bool refuse_ambiguous(PlanState& p, const Holds& h, const std::string& what) {
  std::string held;
  for (int s : h.semaphores) {
    held += (held.empty() ? "" : ", ") + name_of(s);
  }
  refuse(p, "dead-holder-ambiguous",
         pid_text(h.pid) + " no longer runs and holds " + held + "; " + what);
  return false;
}

void give_back_try_gate(PlanState& p, const Holds& h) {
  if (h.has(D)) {
    clear_trace(p, true, D, kWriterHolds);
    give_back(p, D, ": its try-lock's gate");
  }
}

// // One reader counted in and none in the room (it is free, or an active writer has it): only a
// first reader on its way in, which holds the turnstile, can be counted in like that.
bool only_count_is_turnstile_holders(const PlanState& p) {
  return p.model.readerCount == 1 && (!held(p, R) || p.model.writerActive == 1);
}

// A running writer between taking the room and the counter mutex holds the turnstile too.
bool writer_in_lock_holds_room(const PlanState& p) {
  return held(p, R) && held(p, T) && p.model.holders[T] == p.model.holders[R] &&
         holder_state(p, R) == ProcessState::running;
}

// A dead writer's counter mutex and room, given back as its unlock would: writerActive cleared
// under the mutex, the mutex back, then the room.
void unlock_under_dead_writers_mutex(PlanState& p, const std::string& mutexWhy,
                                     const std::string& roomWhy) {
  adopt(p, M);
  expect_counts(p);
  if (p.model.writerActive != 0) {
    clear_writer_active(p);
  }
  clear_trace(p, true, M, kWriterHolds);
  give_back(p, M, mutexWhy);
  clear_trace(p, true, R, kWriterHolds);
  give_back(p, R, roomWhy);
}

// A writer's unlock made for the dead active writer that holds the room.
void writer_unlock_for_dead_writer(PlanState& p) {
  take_mutex(p);
  expect_counts(p);
  expect_held(p, R);
  clear_writer_active(p);
  release_mutex(p);
  clear_trace(p, true, R, kWriterHolds);
  give_back(p, R, ": the writer's unlock");
}

}  // namespace zrqsm_tool::planning
