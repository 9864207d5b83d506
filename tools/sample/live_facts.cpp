/*
 * Asks the kernel afresh on each call and never attaches the segment, so the attach count it
 * returns is not raised by the asking.
 */
#include "sample/live_facts.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace zrqsm_tool {

SemaphoreNow semaphore_now(int semId, int semaphore) {
  return {semctl(semId, semaphore, GETVAL), semctl(semId, semaphore, GETPID)};
}

AttachmentsNow attachments_now(int shmId) {
  shmid_ds info{};
  if (shmctl(shmId, IPC_STAT, &info) != 0) {
    return {false, 0, std::string("shmctl IPC_STAT: ") + std::strerror(errno)};
  }
  return {true, static_cast<unsigned long>(info.shm_nattch), {}};
}

}  // namespace zrqsm_tool
