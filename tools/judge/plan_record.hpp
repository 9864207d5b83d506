// The dead processes that the library's companion record accounts for: what each held is known
// exactly (its slot, settled by the step it shows under way, and the semaphores whose last take
// was its), so its read locks are counted out beside live readers, its write lock ended, and the
// room given back only when no reader or writer is left to hold it.
#pragma once

#include "judge/plan_steps.hpp"

#include <set>

namespace zrqsm_tool::planning {

// The read locks a slot holds once the step it shows under way is settled from readerCount;
// false when the counter fits neither side of that step.
bool settled_read_locks(const RecordSlot& slot, std::uint32_t readerCount, std::uint32_t& reads);

// Steps for every dead process on record, the holder of the counter mutex first. Returns the
// pids it planned for, which the planning by semaphores alone then leaves out.
std::set<pid_t> plan_dead_on_record(PlanState& p);

// Readers counted in that no slot accounts for, or 0 without a trusted record.
std::uint32_t readers_without_record(const PlanState& p);

}  // namespace zrqsm_tool::planning
