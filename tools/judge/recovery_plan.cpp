#include "judge/recovery_plan.hpp"

#include "judge/plan_dead_holder.hpp"
#include "judge/plan_record.hpp"
#include "judge/plan_steps.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>

namespace zrqsm_tool {
namespace {

using namespace planning;

void plan_without_segment(PlanState& p) {
  // Without a segment no process has the region registered: registration makes or finds the
  // segment under SEMA_LIB_MGR before any lock call, and the segment goes only with its last
  // attachment. So once SEMA_LIB_MGR is had, every hold is left over (by a process that died,
  // or one that unregistered holding the write lock), and the next registration makes a fresh
  // area for the set as it is then.
  const bool anyHeld =
      std::ranges::any_of(std::array{T, R, M, D}, [&](int s) { return held(p, s); });
  if (held(p, L) && holder_state(p, L) != ProcessState::dead) {
    if (anyHeld) {
      refuse(p, "registration-may-be-making-segment",
             name_of(L) + " is held by " + pid_text(p.model.holders[L]) + " (" +
                 process_state_name(holder_state(p, L)) +
                 "), so a registration may be making the segment: the holds beside it cannot "
                 "be told left over.");
    }
    return;
  }
  if (!anyHeld && !held(p, L)) {
    return;
  }
  const bool gateDead = held(p, L);
  if (gateDead) {
    adopt(p, L);
  } else {
    step(p, {.action = Action::take_registration_gate,
             .semaphore = L,
             .text = "take " + name_of(L) +
                     " (with undo, without waiting) so that no "
                     "registration makes the segment meanwhile"});
  }
  step(p, {.action = Action::expect_no_segment, .text = "check that the segment is still gone"});
  for (const int s : {M, T, R, D}) {
    if (held(p, s)) {
      step(p, {.action = Action::give_back_orphaned,
               .semaphore = s,
               .pid = p.model.holders[s],
               .text = "give back " + name_of(s) + ", left held by " +
                       pid_text(p.model.holders[s]) + " with no segment: orphaned"});
      p.model.values[s] = 1;
    }
  }
  if (gateDead) {
    give_back(p, L, ": it died registering before the segment existed");
  } else {
    step(p, {.action = Action::release_registration_gate,
             .semaphore = L,
             .text = "give " + name_of(L) + " back"});
  }
}

// No process is attached, so no process is inside a lock call: every hold and every count is
// left over. The reset happens under SEMA_LIB_MGR, so no registration attaches meanwhile.
void plan_orphaned(PlanState& p) {
  const auto& area = *p.region.management;
  bool traced = false;
  for (const auto& r : area.writerInfos) {
    traced = traced || std::any_of(std::begin(r.semas), std::end(r.semas),
                                   [](unsigned char b) { return b != kNone; });
  }
  for (const auto& r : area.readerInfos) {
    traced = traced || std::any_of(std::begin(r.semas), std::end(r.semas),
                                   [](unsigned char b) { return b != kNone; });
  }
  const bool anyHeld =
      std::any_of(p.model.values.begin(), p.model.values.end(), [](unsigned v) { return v == 0; });
  if (!anyHeld && p.model.readerCount == 0 && p.model.writerActive == 0 && !traced) {
    return;
  }
  for (int s = 0; s < kSemaphoreCount; ++s) {
    if (held(p, s) && holder_state(p, s) != ProcessState::dead) {
      refuse(p, "holder-alive-while-unattached",
             name_of(s) + " is held, and " + pid_text(p.model.holders[s]) + ", which took it, is " +
                 process_state_name(holder_state(p, s)) +
                 " although no process is attached: it may still give it back.");
    }
  }
  if (!p.plan.refusals.empty()) {
    return;
  }
  if (held(p, L)) {
    adopt(p, L);
  } else {
    step(p, {.action = Action::take_registration_gate,
             .semaphore = L,
             .text = "take " + name_of(L) +
                     " (with undo, without waiting) so that no registration starts"});
  }
  step(p, {.action = Action::expect_unattached,
           .text = "check that no process is attached to the segment"});
  step(p, {.action = Action::reset_lock_state,
           .text = "put the lock to rest: readerCount " + std::to_string(p.model.readerCount) +
                   " to 0, writerActive " + std::to_string(p.model.writerActive) +
                   " to 0, every trace depth cleared; data and statistics stay"});
  for (int s : {M, T, R, D}) {
    if (held(p, s)) {
      give_back(p, s, "");
    }
  }
  if (held(p, L)) {
    give_back(p, L, "");
  } else {
    step(p, {.action = Action::release_registration_gate,
             .semaphore = L,
             .text = "give " + name_of(L) + " back"});
  }
  p.model.readerCount = 0;
  p.model.writerActive = 0;
}

// Readers counted in hold the room together; the first of them took it, so its pid says
// nothing about the others. If it no longer runs, some of the readers counted in may be dead,
// and no count says which: giving the room back could let a writer in beside a live reader.
void check_readers_inside(PlanState& p) {
  if (p.model.readerCount == 0 || p.model.writerActive != 0 || !held(p, R) ||
      holder_state(p, R) != ProcessState::dead) {
    return;
  }
  // With the library's record every dead reader on it is counted out by now; only readers it
  // has no record of can still be dead ones.
  if (record_trusted(p) && readers_without_record(p) == 0) {
    return;
  }
  refuse(p, "reader-may-have-died-inside",
         std::to_string(p.model.readerCount) +
             (p.model.readerCount == 1 ? " reader is" : " readers are") + " counted in, and " +
             pid_text(p.model.holders[R]) + ", which took " + name_of(R) +
             " for them, no longer runs: a reader may have died inside, and while other processes "
             "are attached the counts cannot say which readers are gone.");
}

void plan_attached(PlanState& p) {
  const std::set<pid_t> onRecord = plan_dead_on_record(p);
  if (!p.plan.refusals.empty()) {
    return;
  }
  // Dead holders, the one holding the counter mutex first: every other case needs it.
  std::vector<pid_t> dead;
  for (int s : {M, T, R, D, L}) {
    if (held(p, s) && holder_state(p, s) == ProcessState::dead &&
        !onRecord.contains(p.model.holders[s]) &&
        std::find(dead.begin(), dead.end(), p.model.holders[s]) == dead.end()) {
      dead.push_back(p.model.holders[s]);
    }
  }
  for (int s = 0; s < kSemaphoreCount; ++s) {
    const ProcessState state = holder_state(p, s);
    if (held(p, s) && (state == ProcessState::stopped || state == ProcessState::not_visible)) {
      refuse(p, "holder-may-be-alive",
             name_of(s) + " is held by " + pid_text(p.model.holders[s]) + ", which is " +
                 process_state_name(state) + ": it may be alive and go on.");
    }
  }
  if (!p.plan.refusals.empty()) {
    return;
  }
  const bool gateDead = held(p, L) && holder_state(p, L) == ProcessState::dead;
  const bool takesGate = !dead.empty() && !gateDead;
  if (takesGate) {
    step(p, {.action = Action::take_registration_gate,
             .semaphore = L,
             .text = "take " + name_of(L) +
                     " (with undo, without waiting) so that no unregistration decides meanwhile"});
  }
  const std::size_t gateTaken = p.plan.steps.size();
  for (pid_t pid : dead) {
    if (!plan_dead(p, pid)) {
      return;
    }
  }
  if (takesGate) {
    if (p.plan.steps.size() == gateTaken) {
      // A dead last taker of a semaphore that others hold now (the first reader of readers
      // still inside, who all are on the record) leaves nothing to give back: no gate either,
      // and no recovery to report.
      p.plan.steps.pop_back();
    } else {
      step(p, {.action = Action::release_registration_gate,
               .semaphore = L,
               .text = "give " + name_of(L) + " back"});
    }
  }
  check_readers_inside(p);
}

Plan finish(PlanState& p) {
  if (!p.plan.refusals.empty()) {
    p.plan.outcome = Outcome::refused;
    p.plan.steps.clear();
    p.plan.notes.push_back(
        p.plan.orphaned
            ? Remark{"nothing-changed",
                     "Nothing was changed. Once the processes named are gone, "
                     "run it again."}
            : Remark{"nothing-changed-stop-programs",
                     "Nothing was changed. Stop the remaining programs of the region: with no "
                     "process attached it is orphaned, and recover puts it to rest."});
  } else if (!p.plan.steps.empty()) {
    p.plan.outcome = Outcome::recover;
  } else if (std::any_of(p.model.values.begin(), p.model.values.end(),
                         [](unsigned v) { return v == 0; }) ||
             p.model.readerCount != 0 || p.model.writerActive != 0) {
    p.plan.outcome = Outcome::in_use;
    p.plan.notes.push_back(
        {"held-by-running", "Held only by running processes: nothing to give back."});
  } else {
    p.plan.outcome = Outcome::at_rest;
  }
  return p.plan;
}

}  // namespace

Plan plan_recovery(const RegionState& region) {
  PlanState p{region, {}, {}, {}};
  if (!p.region.set) {
    p.plan.outcome = Outcome::absent;
    p.plan.notes.push_back({"no-set", "No semaphore set: nothing can be held."});
    return p.plan;
  }
  for (const std::string& error : p.region.errors) {
    refuse(p, "unreadable",
           "cannot read region " + std::to_string(p.region.region.number) + ": " + error);
  }
  if (!p.region.errors.empty()) {
    return finish(p);
  }
  for (int i = 0; i < kSemaphoreCount; ++i) {
    const SemaphoreState& s = p.region.set->semaphores[i];
    p.model.values[i] = s.value;
    p.model.holders[i] = s.last.pid;
    if (s.value > 1) {
      refuse(p, "above-one",
             name_of(i) + " is at " + std::to_string(s.value) +
                 ", above 1: it was given back more often than taken, and no recovery can tell "
                 "which processes it lets in.");
    }
  }
  if (!p.region.segment || !p.region.management) {
    plan_without_segment(p);
    return finish(p);
  }
  p.model.readerCount = p.region.management->readerCount;
  p.model.writerActive = p.region.management->writerActive;
  p.plan.orphaned = p.region.segment->attachments == 0;
  if (p.plan.refusals.empty()) {
    if (p.plan.orphaned) {
      plan_orphaned(p);
    } else {
      plan_attached(p);
    }
  }
  return finish(p);
}

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::absent:
      return "absent";
    case Outcome::at_rest:
      return "at rest";
    case Outcome::in_use:
      return "in use";
    case Outcome::recover:
      return "recoverable";
    case Outcome::refused:
      return "refused";
  }
  return "?";
}

}  // namespace zrqsm_tool
