#include "ipc/error_log.hpp"
#include "ipc/ipc_objects.hpp"
#include "ipc/own_process.hpp"
#include "ipc/semaphore_calls.hpp"
#include "ipc/texts.hpp"
#include "region/companion.hpp"
#include "region/profile_attach.hpp"
#include "region/registration.hpp"
#include "region/registration_lock.hpp"
#include "trace/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

std::int32_t zrqsm::g_registerCount = 0;

namespace zrqsm {
namespace {

constexpr int kKeyOrSetFailed = -1;
constexpr int kSegmentFailed = -2;

bool is_known_region(std::int32_t projId) {
  return std::find(kRegionIds.begin(), kRegionIds.end(), projId) != kRegionIds.end();
}

void log_key_failure() {
  // The message names the key file, so it reads "... with /usr/lib/libzrqsmiface.so.2 failed!"
  // for an installed library.
  char message[256];
  std::snprintf(message, sizeof message, text::kKeyFailed, key_path());
  log_errno(message);
}

// Finds the region's semaphore set, or creates it: then `createdSet` is true and this call holds
// SEMA_LIB_MGR, left at 0 by the SETALL that sets the others to 1. A process that opens the new
// set meanwhile cannot pass SEMA_LIB_MGR before this registration has set the management area
// right for it. A set this call created but could not set is removed again, so it cannot block
// every later registration.
int find_or_create_semaphore_set(key_t key, bool& createdSet) {
  const int created = create_semaphore_set(key);
  if (created != -1) {
    if (set_up_new_semaphore_set(created) != 0) {
      log_errno(text::kSetAllFailed);
      remove_semaphore_set(created);
      return -1;
    }
    createdSet = true;
    return created;
  }
  const int opened = last_error_is_exists() ? open_semaphore_set(key) : -1;
  if (opened == -1) {
    const char* text = error_text();
    log_line(text::kSemgetFailed, text);
  }
  return opened;
}

bool read_set_status(int semId, SemaphoreSetStatus& status) {
  if (semaphore_set_status(semId, status) != 0) {
    log_errno(text::kSetStatusFailed);
    return false;
  }
  return true;
}

// An opened set may have been made by anyone: semget also opens a set of more semaphores than it
// asks for, and a reader of five values would take it for the region's. false after a log line.
bool is_region_set(int semId, SemaphoreSetStatus& status) {
  if (!read_set_status(semId, status)) {
    return false;
  }
  if (status.semaphores != static_cast<unsigned long>(kSemaphoreCount)) {
    log_line(text::kSetOfOtherSize, semId, status.semaphores, kSemaphoreCount);
    return false;
  }
  return true;
}

// A set on which no operation has completed is still its creator's: its SETALL leaves
// SEMA_LIB_MGR taken until the creator's first signal, a few system calls after its semget. A
// creator that died in between never gives it, so the wait for it is bounded, at about two
// seconds.
constexpr int kCreatorPolls = 1000;
constexpr unsigned kCreatorPollMilliseconds = 2;

bool wait_for_creator(int semId) {
  for (int poll = 0; poll < kCreatorPolls; ++poll) {
    switch (take_without_waiting(semId, SEMA_LIB_MGR)) {
      case TakeOutcome::taken:
        return true;
      case TakeOutcome::failed:
        return false;
      case TakeOutcome::busy:
        break;
    }
    SemaphoreSetStatus status;
    if (!read_set_status(semId, status)) {
      return false;
    }
    // Set up and given at least once: SEMA_LIB_MGR is merely busy, as in any registration.
    if (status.operated) {
      return wait_uninterrupted(semId, SEMA_LIB_MGR);
    }
    pause_for(kCreatorPollMilliseconds);
  }
  log_line(text::kSetNeverSetUp, semId);
  return false;
}

// Takes SEMA_LIB_MGR of an opened set: at once when the set is set up, waiting for a live holder
// as long as it takes; for a set that its creator has not finished, only for a bounded time.
bool take_manager_of_opened_set(int semId) {
  SemaphoreSetStatus status;
  if (!is_region_set(semId, status)) {
    return false;
  }
  return status.operated ? wait_uninterrupted(semId, SEMA_LIB_MGR) : wait_for_creator(semId);
}

// Creates the segment (created set to 1) or opens the existing one; -1 on failure.
int find_or_create_segment(key_t key, std::size_t bytes, Handle& handle) {
  const int created = create_segment(key, bytes);
  if (created != -1) {
    handle.created = 1;
    return created;
  }
  return last_error_is_exists() ? open_segment(key, bytes) : -1;
}

void initialise_management_area(Management* area) {
  std::memset(area, 0, kManagementSize);
  debug_initialize(debug_area(area));
}

// The set is new, so no process holds any of its semaphores: readers counted in, an active writer
// and the semaphores the trace shows held belong to a set that is gone. Left as they are, first
// readers would skip the room on the old count and let writers in beside them. The data, the
// statistics and the trace counters stay.
void put_lock_at_rest(Management* area) {
  area->readerCount = 0;
  area->writerActive = 0;
  debug_initialize(debug_area(area));
}

Handle* fail_registration(Handle* handle, int resultCode) {
  log_line(text::kRegistrationFailed, resultCode);
  std::free(handle);
  return nullptr;
}

// A process that has as many live handles as it can account for gets no more.
Handle* fail_after_attach(Handle* handle) {
  detach_segment(handle->pManagment);
  unsigned long attachments = 0;
  if (handle->created == 1 && segment_attach_count(handle->shmId, attachments) == 0 &&
      attachments == 0) {
    remove_segment(handle->shmId);
  }
  signal_semaphore(handle->semId, SEMA_LIB_MGR);
  log_line(text::kNoMemoryForHandle);
  std::free(handle);
  return nullptr;
}

// The IPC steps, once the arguments are accepted and the handle exists.
Handle* attach_region(Handle* handle) {
  const key_t key = make_key(key_path(), handle->projId);
  if (key == -1) {
    log_key_failure();
    return fail_registration(handle, kKeyOrSetFailed);
  }
  bool createdSet = false;
  handle->semId = find_or_create_semaphore_set(key, createdSet);
  if (handle->semId == -1) {
    return fail_registration(handle, kKeyOrSetFailed);
  }
  if (!createdSet && !take_manager_of_opened_set(handle->semId)) {
    return fail_registration(handle, kKeyOrSetFailed);
  }
  const std::size_t bytes = std::size_t{handle->size} + kManagementSize;
  handle->shmId = find_or_create_segment(key, bytes, *handle);
  if (handle->shmId == -1) {
    log_line(text::kShmgetFailed);
    signal_semaphore(handle->semId, SEMA_LIB_MGR);
    return fail_registration(handle, kSegmentFailed);
  }
  void* base = attach_segment(handle->shmId);
  if (base == nullptr) {
    const int saved = errno;
    // A segment left behind here would be opened by the next registration as one set up.
    if (handle->created == 1) {
      remove_segment(handle->shmId);
    }
    signal_semaphore(handle->semId, SEMA_LIB_MGR);
    std::free(handle);
    errno = saved;
    const char* text = error_text();
    log_line(text::kShmatFailed, text);
    return nullptr;
  }
  handle->pManagment = static_cast<Management*>(base);
  if (handle->created == 1) {
    initialise_management_area(handle->pManagment);
    // A new segment over a set that was there already: no process is attached, so none is inside
    // a lock call, and whatever the lock's semaphores hold was left by processes that ended. The
    // record that knew them went with the old segment, so the lock is put to rest here.
    if (!createdSet && set_up_new_semaphore_set(handle->semId) != 0) {
      log_errno(text::kSetAllFailed);
    }
  } else if (createdSet) {
    put_lock_at_rest(handle->pManagment);
  }
  const bool regionMadeNow = handle->created == 1 || createdSet;
  if (!join_companion(*handle, regionMadeNow)) {
    return fail_after_attach(handle);
  }
  join_profile(*handle, regionMadeNow);
  signal_semaphore(handle->semId, SEMA_LIB_MGR);
  handle->pData = static_cast<unsigned char*>(base) + kManagementSize;
  return handle;
}

}  // namespace

Handle* register_region(std::int32_t projId, std::uint32_t size) {
  open_log_if_unset();
  ++g_registerCount;
  if (!is_known_region(projId)) {
    log_line(text::kInvalidRegion);
    return nullptr;
  }
  if (size == 0) {
    log_line(text::kSizeZero);
    return nullptr;
  }
  // The segment is size + 1344 bytes, counted in 32 bits by every peer.
  if (size > std::numeric_limits<std::uint32_t>::max() - kManagementSize) {
    log_line(text::kSizeTooLarge);
    return nullptr;
  }
  auto* handle = static_cast<Handle*>(std::calloc(1, sizeof(Handle)));
  if (handle == nullptr) {
    log_line(text::kNoMemoryForHandle);
    return nullptr;
  }
  handle->projId = projId;
  handle->size = size;
  handle->shmId = -1;
  return attach_region(handle);
}

}  // namespace zrqsm

extern "C" LIB_SHARED_MEM_IFACE_HANDLE* zrq_shared_memory_interface_register(
    std::int32_t proj_id, std::uint32_t size) noexcept {
  const zrqsm::RegistrationLock serialised;
  return zrqsm::register_region(proj_id, size);
}
