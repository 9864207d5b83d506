#include "region/registration_lock.hpp"

#include <pthread.h>

namespace zrqsm {
namespace {

pthread_mutex_t g_registrationMutex = PTHREAD_MUTEX_INITIALIZER;

// A child forked while another thread registers would find the mutex held by a thread it does
// not have. Forking takes the mutex first, so the child starts with it free.
void take_before_fork() { pthread_mutex_lock(&g_registrationMutex); }
void give_after_fork() { pthread_mutex_unlock(&g_registrationMutex); }

struct ForkHandlers {
  ForkHandlers() { pthread_atfork(take_before_fork, give_after_fork, give_after_fork); }
};
const ForkHandlers g_forkHandlers;

}  // namespace

RegistrationLock::RegistrationLock() { pthread_mutex_lock(&g_registrationMutex); }
RegistrationLock::~RegistrationLock() { pthread_mutex_unlock(&g_registrationMutex); }

}  // namespace zrqsm
