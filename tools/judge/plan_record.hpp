// The dead processes that the library's companion record shows holding read locks and no
// semaphore of the region besides the room: their read locks are counted out exactly, beside
// live readers, and the room goes back only once no reader is counted in.
#pragma once

#include "judge/plan_steps.hpp"

namespace zrqsm_tool::planning {

// The read locks each slot holds once the step it shows under way is settled from the counters;
// false when the counter fits neither side of that step.
bool settled_read_locks(const RecordSlot& slot, std::uint32_t readerCount, std::uint32_t& reads);

// Steps for the dead readers on record, before the dead holders of semaphores are planned.
void plan_dead_readers_on_record(PlanState& p);

// Readers counted in that no slot accounts for, or 0 without a trusted record.
std::uint32_t readers_without_record(const PlanState& p);

}  // namespace zrqsm_tool::planning
