// The cases of a dead process that holds semaphores of a region others still use: what the
// semaphores it holds and the counters say it was doing, and the steps that finish or undo it.
#pragma once

#include "judge/plan_steps.hpp"

namespace zrqsm_tool::planning {

// What `pid`, which no longer runs, holds, and the steps that give it back. false after a
// refusal.
bool plan_dead(PlanState& p, pid_t pid);

}  // namespace zrqsm_tool::planning
