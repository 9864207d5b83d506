// Carrying out a recovery plan on the live region. Each step re-checks the facts it acts on: a
// semaphore a dead process holds is still at 0 with the same last pid (it cannot change while its
// holder is dead, unless another recovery gave it back), and the counters are read again under
// SEMA_COUNTER_MUTEX. Every give-back is one semop that tests for 0 and adds 1, so no step ever
// raises a semaphore above 1. The tool's own takes use SEM_UNDO: a recovery that is killed gives
// them back.
#pragma once

#include "judge/recovery_plan.hpp"

#include <string>

namespace zrqsm_tool {

RunResult run_plan(const RegionState& region, const Plan& plan);

// Holds the guard of the library's record beside `region` for the life of the object, so that
// two recoveries of a region never act at once (each relies on holds that only it gives back)
// and no registration claims a slot meanwhile. The guard has the region segment's mode: only a
// process allowed to alter the region can take it. Taken with undo, so a killed recovery gives
// it back. A region without a record has no guard to take; its recoveries rely on the re-checks
// of every step.
class RecoveryGuard {
 public:
  explicit RecoveryGuard(const Region& region);
  ~RecoveryGuard();
  RecoveryGuard(const RecoveryGuard&) = delete;
  RecoveryGuard& operator=(const RecoveryGuard&) = delete;
  RecoveryGuard(RecoveryGuard&&) = delete;
  RecoveryGuard& operator=(RecoveryGuard&&) = delete;
  [[nodiscard]] bool held() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  int semId_ = -1;
  std::string error_;
};

}  // namespace zrqsm_tool
