// Where the lock paths make several semaphore steps in one system call. One semop applies its
// operations together or not at all, and a group here never sleeps (every step is made without
// waiting), so a group that stands for consecutive single steps is one schedule of those steps:
// peers that make the steps one by one on the same set see nothing they could not see already.
// Only takes that need no wait are grouped; whenever a group is not applied, the path makes the
// single steps instead, with their waits, signal handling and log lines.
//
// Built with ZRQSM_LITERAL_SEMOPS, no group is ever tried and every path makes only single steps.
#pragma once

#include "ipc/semaphore_calls.hpp"

#include <initializer_list>

namespace zrqsm {

#if defined(ZRQSM_LITERAL_SEMOPS)
inline constexpr bool kGroupedSteps = false;
#else
inline constexpr bool kGroupedSteps = true;
#endif

inline GroupOutcome in_one_call(int semId, std::initializer_list<SemaphoreStep> steps) {
  if constexpr (kGroupedSteps) {
    return apply_without_waiting(semId, steps);
  } else {
    return GroupOutcome::not_applied;
  }
}

// true when the group was applied; false when the single steps are still to be made.
inline bool done_in_one_call(int semId, std::initializer_list<SemaphoreStep> steps) {
  return in_one_call(semId, steps) == GroupOutcome::applied;
}

}  // namespace zrqsm
