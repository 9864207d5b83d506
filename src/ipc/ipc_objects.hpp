// The IPC objects of a region and of its companion record: keys, semaphore sets and segments
// made, opened, set up, attached, detached, stated and removed. Each returns what the system call
// returns (-1 with errno on failure) unless it says otherwise; the caller judges errno
// (ipc/own_process.hpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zrqsm {

// What semctl IPC_STAT tells about a set before it is trusted.
struct SemaphoreSetStatus {
  unsigned long semaphores = 0;  // how many the set has
  bool operated = false;         // some semop has completed on it (SETALL is no semop)
  uid_t creatorUid = 0;
  unsigned mode = 0;  // permission bits
};
int semaphore_set_status(int semId, SemaphoreSetStatus& status);

// What registration needs to find or make a region's objects.
key_t make_key(const char* path, std::int32_t projId);
int create_semaphore_set(key_t key);  // exclusive; EEXIST when it is there already
int open_semaphore_set(key_t key);
// SETALL of a set this process has just created, to kNewSetValues (ipc/layout.hpp): SEMA_LIB_MGR
// is taken on the creator's behalf in the same call.
int set_up_new_semaphore_set(int semId);
int remove_semaphore_set(int semId);
int create_segment(key_t key, std::size_t bytes);  // exclusive; EEXIST when it is there already
int open_segment(key_t key, std::size_t bytes);
void* attach_segment(int shmId);  // nullptr on failure
int detach_segment(const void* address);
int segment_attach_count(int shmId, unsigned long& count);
int remove_segment(int shmId);

// What shmctl IPC_STAT tells about a segment.
struct SegmentStatus {
  std::size_t bytes = 0;
  pid_t creator = 0;
  uid_t creatorUid = 0;
  unsigned mode = 0;  // permission bits
};
int segment_status(int shmId, SegmentStatus& status);

// The companion record's objects (ipc/companion_layout.hpp), made with the region segment's
// permission bits `mode`. Opening finds an object of any size; the caller checks it.
int create_companion_set(key_t key, unsigned mode);      // exclusive
int set_up_companion_set(int semId);                     // every semaphore at kNewSetValue
int create_companion_segment(key_t key, unsigned mode);  // exclusive
int open_companion_set(key_t key);
int open_companion_segment(key_t key);

// The lock profile's segment (ipc/profile_layout.hpp), made with the region segment's bits `mode`.
int create_profile_segment(key_t key, unsigned mode);  // exclusive
int open_profile_segment(key_t key);                   // of any size; the caller checks it

}  // namespace zrqsm
