// One registration, unregistration or error-stream change of this process at a time: they share
// the registration count and the error log's stream pointer.
#pragma once

namespace zrqsm {

// Holds the process's registration lock for its life.
class RegistrationLock {
 public:
  RegistrationLock();
  ~RegistrationLock();
  RegistrationLock(const RegistrationLock&) = delete;
  RegistrationLock& operator=(const RegistrationLock&) = delete;
  RegistrationLock(RegistrationLock&&) = delete;
  RegistrationLock& operator=(RegistrationLock&&) = delete;
};

}  // namespace zrqsm
