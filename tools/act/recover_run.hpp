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

// Holds an exclusive lock on the key file for the life of the object, so that two recoveries on
// one machine never act at once: each relies on holds that only it gives back.
class RecoveryLock {
 public:
  RecoveryLock();
  ~RecoveryLock();
  RecoveryLock(const RecoveryLock&) = delete;
  RecoveryLock& operator=(const RecoveryLock&) = delete;
  RecoveryLock(RecoveryLock&&) = delete;
  RecoveryLock& operator=(RecoveryLock&&) = delete;
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace zrqsm_tool
