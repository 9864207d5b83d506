#include "ipc/error_log.hpp"
#include "ipc/ipc_objects.hpp"
#include "ipc/semaphore_calls.hpp"
#include "ipc/texts.hpp"
#include "lock/lock.hpp"
#include "region/companion.hpp"
#include "region/profile_attach.hpp"
#include "region/registration.hpp"
#include "region/registration_lock.hpp"

#include <cstdlib>

namespace zrqsm {
namespace {

// Exactly 38 characters, so every process stores it whole and shares one reader record by it.
constexpr const char* kReleaseCaller = "zrq_shared_memory_interface_unregister";

int32_t read_locks_held(Handle& handle) {
  // Interrupted waits are repeated; a set removed from outside ends the release instead.
  if (!wait_uninterrupted(handle.semId, SEMA_COUNTER_MUTEX)) {
    return 0;
  }
  const int32_t held = handle.readerLocks;
  signal_semaphore(handle.semId, SEMA_COUNTER_MUTEX);
  return held;
}

// Gives back the read locks the handle still holds. Stops at the first unlock that does not
// count a reader out, so a handle whose count no longer matches the region cannot loop.
void release_read_locks(Handle& handle) {
  while (read_locks_held(handle) > 0) {
    if (reader_unlock(&handle, kReleaseCaller) != 0) {
      return;
    }
  }
}

// Detaches; the detach that leaves the segment unattached removes it. true when it did.
bool detach_and_remove_if_last(Handle& handle) {
  if (detach_segment(handle.pManagment) != 0) {
    const char* text = error_text();
    log_line(text::kShmdtFailed, static_cast<void*>(handle.pManagment), text);
    return false;
  }
  handle.pManagment = nullptr;
  unsigned long attachments = 0;
  if (segment_attach_count(handle.shmId, attachments) != 0 ||
      (attachments == 0 && remove_segment(handle.shmId) != 0)) {
    const char* text = error_text();
    log_line(text::kShmctlFailed, text);
    return false;
  }
  return attachments == 0;
}

}  // namespace

void unregister_region(Handle* handle) {
  if (handle == nullptr) {
    return;
  }
  // A handle this process did not register (a forked child's copy of its parent's) gives back
  // nothing: the read locks it shows are the registering process's, still in use there.
  const bool own = is_own_registration(*handle);
  const bool serialised = wait_uninterrupted(handle->semId, SEMA_LIB_MGR);
  if (own) {
    release_read_locks(*handle);
  }
  const bool removed = detach_and_remove_if_last(*handle);
  if (own) {
    leave_profile(*handle, removed);
    leave_companion(*handle, removed);
  }
  handle->shmId = -1;
  // Without the set there is nothing to signal; a signal we did not earn would admit two.
  if (serialised) {
    signal_semaphore(handle->semId, SEMA_LIB_MGR);
  }
  std::free(handle);
  if (--g_registerCount == 0) {
    close_log();
  }
}

}  // namespace zrqsm

extern "C" void zrq_shared_memory_interface_unregister(
    LIB_SHARED_MEM_IFACE_HANDLE* handle) noexcept {
  const zrqsm::RegistrationLock serialised;
  zrqsm::unregister_region(handle);
}
