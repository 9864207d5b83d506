// What `zrqsm recover` would give back in a region, decided from one sample and from which of
// the recorded processes still run. The plan only names steps; act/recover_run carries them out and
// re-checks each fact under the semaphore that guards it before it acts.
//
// Every semaphore of a region is taken without undo, so a process that dies holding one leaves
// it taken. What a dead process held is read from the semaphores themselves: a semaphore at 0 is
// held, and the kernel's last operating pid (GETPID) of a semaphore at 0 is the process whose take
// brought it there, since any later signal would have raised it. Such a semaphore cannot change
// while its holder is dead (only its holder gives it back), which is what makes a give-back safe
// beside running processes. The counters say what the holder had already changed; where they
// cannot say it, the plan refuses.
#pragma once

#include "sample/region_sample.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zrqsm_tool {

enum class Action {
  take_registration_gate,     // SEMA_LIB_MGR, with undo and without waiting
  adopt,                      // a semaphore a dead process holds: from here on the tool holds it
  expect_unattached,          // the segment's attach count is 0 (the tool's own not counted)
  take_counter_mutex,         // SEMA_COUNTER_MUTEX, with undo
  expect_counts,              // readerCount and writerActive as sampled
  expect_held,                // a semaphore still at 0, last taken by `pid`
  clear_writer_active,        // writerActive = 0
  count_reader_out,           // readerCount - 1
  reset_lock_state,           // readerCount = 0, writerActive = 0, every trace depth cleared
  clear_trace,                // one depth of one trace record, if it still shows `semaphore`
  release_counter_mutex,      // the tool's own take, given back
  give_back,                  // a dead process's hold, given back (never above 1)
  release_registration_gate,  // the tool's own take, given back
  settle_record_slot,   // a dead process on record (`record`): `readerCount` read locks counted
                        // out, its write lock (`writerActive` 1) ended, its slot cleared
  give_back_free_room,  // the room, if it is held for nobody once looked at under the mutex
  expect_no_segment,    // the region's key still finds no segment
  give_back_orphaned,   // a hold left with no segment: given back if still at 0, last by `pid`
};

struct Step {
  Action action;
  int semaphore = -1;
  pid_t pid = 0;
  std::uint32_t readerCount = 0;
  std::uint32_t writerActive = 0;
  bool writerRecord = false;  // clear_trace: which table
  int record = 0;             // clear_trace: index in its table, from 0; record steps: the slot
  int depth = 0;              // clear_trace
  std::string text;
  bool settle = false;  // expect_held: the hold must also persist for a moment
};

enum class Outcome {
  absent,   // no semaphore set: nothing to give back
  at_rest,  // nothing held, nothing counted in
  in_use,   // held only by running processes: nothing dead holds anything
  recover,  // steps to carry out
  refused,  // something may be held by a live process, or cannot be told: nothing is changed
};

struct Plan {
  Outcome outcome = Outcome::at_rest;
  bool orphaned = false;  // no process attached to the segment
  std::vector<Step> steps;
  std::vector<std::string> refusals;
  std::vector<std::string> notes;
};

Plan plan_recovery(const RegionState& region);

// What carrying a plan out on the live region did.
struct RunResult {
  std::size_t done = 0;  // steps carried out, from the first
  std::vector<std::string> notes;
  std::string failure;  // why the run stopped before the end; empty when it did not
};

const char* outcome_name(Outcome outcome);

}  // namespace zrqsm_tool
