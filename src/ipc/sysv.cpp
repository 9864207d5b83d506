#include "ipc/sysv.hpp"

#include "ipc/error_log.hpp"
#include "ipc/layout.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace zrqsm {
namespace {

#ifndef ZRQSM_IPC_MODE
#error "ZRQSM_IPC_MODE, the mode the region objects are made with, is a build setting"
#endif
// Both objects are made with it and opened asking for read and write.
constexpr int kPermissions = ZRQSM_IPC_MODE;
static_assert((kPermissions & ~0777) == 0 && (kPermissions & 0600) == 0600,
              "the objects' owner must be able to read and write them");

// The glibc semctl needs this union passed by value for SETALL and GETALL.
union SemctlArgument {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// 0 when done, else the errno of the failed semop.
int semop_once(int semId, std::uint16_t number, short delta, short flags) {
  sembuf operation{number, delta, flags};
  return semop(semId, &operation, 1) == 0 ? 0 : errno;
}

void log_failed_wait(std::uint16_t number) {
  const char* text = error_text();
  log_line("OP P on %hu failed: %s\n", number, text);
}

}  // namespace

int wait_semaphore(int semId, std::uint16_t number) {
  if (semop_once(semId, number, -1, 0) == 0) {
    return 0;
  }
  log_failed_wait(number);
  return -1;
}

int signal_semaphore(int semId, std::uint16_t number) {
  if (semop_once(semId, number, +1, 0) == 0) {
    return 0;
  }
  const char* text = error_text();
  log_line("OP V failed: %s\n", text);
  return -1;
}

WaitOutcome wait_once(int semId, std::uint16_t number) {
  if (wait_semaphore(semId, number) == 0) {
    return WaitOutcome::taken;
  }
  return errno == EINTR ? WaitOutcome::interrupted : WaitOutcome::failed;
}

bool wait_uninterrupted(int semId, std::uint16_t number) {
  int error = 0;
  do {
    error = semop_once(semId, number, -1, 0);
  } while (error == EINTR);
  if (error == 0) {
    return true;
  }
  log_failed_wait(number);
  return false;
}

TakeOutcome take_without_waiting(int semId, std::uint16_t number) {
  const int error = semop_once(semId, number, -1, IPC_NOWAIT);
  if (error == 0) {
    return TakeOutcome::taken;
  }
  if (error == EAGAIN) {
    return TakeOutcome::busy;
  }
  const char* text = error_text();
  log_line("OP P_TRY failed: %s\n", text);
  return TakeOutcome::failed;
}

int semaphore_value(int semId, std::uint16_t number) { return semctl(semId, number, GETVAL); }

bool read_all_semaphores(int semId, SemaphoreValues& values) {
  // GETALL writes as many values as the set has, whatever the buffer holds. The log line keeps
  // its name: it says that the values could not be read.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int value = semctl(semId, static_cast<int>(i), GETVAL);
    if (value == -1) {
      log_errno("semctl GETALL failed");
      return false;
    }
    values[i] = static_cast<std::uint16_t>(value);
  }
  return true;
}

int semaphore_set_status(int semId, SemaphoreSetStatus& status) {
  semid_ds facts{};
  SemctlArgument argument{};
  argument.buf = &facts;
  if (semctl(semId, 0, IPC_STAT, argument) != 0) {
    return -1;
  }
  status.semaphores = facts.sem_nsems;
  status.operated = facts.sem_otime != 0;
  return 0;
}

key_t make_key(const char* path, std::int32_t projId) { return ftok(path, projId); }

int create_semaphore_set(key_t key) {
  return semget(key, kSemaphoreCount, IPC_CREAT | IPC_EXCL | kPermissions);
}

int open_semaphore_set(key_t key) { return semget(key, kSemaphoreCount, kPermissions); }

int set_up_new_semaphore_set(int semId) {
  unsigned short values[kSemaphoreCount] = {1, 1, 1, 1, 1};
  values[SEMA_LIB_MGR] = 0;
  SemctlArgument argument{};
  argument.array = values;
  return semctl(semId, 0, SETALL, argument);
}

int remove_semaphore_set(int semId) { return semctl(semId, 0, IPC_RMID); }

int create_segment(key_t key, std::size_t bytes) {
  return shmget(key, bytes, IPC_CREAT | IPC_EXCL | kPermissions);
}

int open_segment(key_t key, std::size_t bytes) { return shmget(key, bytes, kPermissions); }

void* attach_segment(int shmId) {
  void* address = shmat(shmId, nullptr, 0);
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

int remove_segment(int shmId) { return shmctl(shmId, IPC_RMID, nullptr); }

void pause_for(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool last_error_is_exists() { return errno == EEXIST; }

}  // namespace zrqsm
