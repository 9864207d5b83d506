/*
 * Wraps the System V calls that make, open, inspect and remove semaphore sets and shared memory
 * segments. A new set takes two steps, an exclusive create and then a SETALL, so another process
 * can find the set by its key before its values are in place. Nothing is retried or logged here: a
 * failure reaches the caller with errno as the system call left it.
 */
#include "ipc/ipc_objects.hpp"

#include "ipc/companion_layout.hpp"
#include "ipc/layout.hpp"
#include "ipc/object_mode.hpp"
#include "ipc/profile_layout.hpp"
#include "ipc/semctl_argument.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <array>
#include <cstdint>

namespace zrqsm {

// On failure `status` keeps what it held, since the fields are filled only after IPC_STAT
// succeeds.
int semaphore_set_status(int semId, SemaphoreSetStatus& status) {
  semid_ds facts{};
  SemctlArgument argument{};
  argument.buf = &facts;
  if (semctl(semId, 0, IPC_STAT, argument) != 0) {
    return -1;
  }
  status.semaphores = facts.sem_nsems;
  status.operated = facts.sem_otime != 0;
  status.creatorUid = facts.sem_perm.cuid;
  status.mode = facts.sem_perm.mode & 0777U;
  return 0;
}

key_t make_key(const char* path, std::int32_t projId) { return ftok(path, projId); }

int create_semaphore_set(key_t key) {
  return semget(key, kSemaphoreCount, IPC_CREAT | IPC_EXCL | kObjectMode);
}

// An existing set with fewer than kSemaphoreCount semaphores fails with EINVAL; a larger one is
// opened.
int open_semaphore_set(key_t key) { return semget(key, kSemaphoreCount, kObjectMode); }

int set_up_new_semaphore_set(int semId) {
  std::array<unsigned short, kSemaphoreCount> values = kNewSetValues;
  SemctlArgument argument{};
  argument.array = values.data();
  return semctl(semId, 0, SETALL, argument);
}

int remove_semaphore_set(int semId) { return semctl(semId, 0, IPC_RMID); }

int create_segment(key_t key, std::size_t bytes) {
  return shmget(key, bytes, IPC_CREAT | IPC_EXCL | kObjectMode);
}

int open_segment(key_t key, std::size_t bytes) { return shmget(key, bytes, kObjectMode); }

void* attach_segment(int shmId) {
  void* address = shmat(shmId, nullptr, 0);
  // shmat reports failure as address -1, not null, so it is translated here for callers that test
  // for nullptr.
  return reinterpret_cast<std::intptr_t>(address) == -1 ? nullptr : address;
}

int detach_segment(const void* address) { return shmdt(address); }

int segment_attach_count(int shmId, unsigned long& count) {
  shmid_ds status{};
  if (shmctl(shmId, IPC_STAT, &status) != 0) {
    return -1;
  }
  count = status.shm_nattch;
  return 0;
}

// The segment only goes away once the last process detaches; those still attached keep using it.
int remove_segment(int shmId) { return shmctl(shmId, IPC_RMID, nullptr); }

int segment_status(int shmId, SegmentStatus& status) {
  shmid_ds facts{};
  if (shmctl(shmId, IPC_STAT, &facts) != 0) {
    return -1;
  }
  status.bytes = facts.shm_segsz;
  status.creator = facts.shm_cpid;
  status.creatorUid = facts.shm_perm.cuid;
  // Linux keeps state flags above the permission bits, such as SHM_DEST (01000) on a removed
  // segment: 01660 becomes 0660.
  status.mode = facts.shm_perm.mode & 0777U;
  return 0;
}

int create_companion_set(key_t key, unsigned mode) {
  return semget(key, companion::kSemaphoreCount, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

int set_up_companion_set(int semId) {
  // One value per semaphore, the guard and 64 slots, so 65: SETALL reads as many as the set has.
  std::array<unsigned short, companion::kSemaphoreCount> values{};
  values.fill(companion::kNewSetValue);
  SemctlArgument argument{};
  argument.array = values.data();
  return semctl(semId, 0, SETALL, argument);
}

int create_companion_segment(key_t key, unsigned mode) {
  return shmget(key, companion::kRecordSize, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

// Read and write asked for: a process that may not alter the record is refused here.
int open_companion_set(key_t key) { return semget(key, 0, 0600); }
// Size 0 matches a segment of any size, so success says nothing about its length.
int open_companion_segment(key_t key) { return shmget(key, 0, 0600); }

int create_profile_segment(key_t key, unsigned mode) {
  return shmget(key, profile::kTableSize, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

int open_profile_segment(key_t key) { return shmget(key, 0, 0600); }

}  // namespace zrqsm
