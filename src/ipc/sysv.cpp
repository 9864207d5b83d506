#include "ipc/sysv.hpp"

#include "ipc/companion_layout.hpp"
#include "ipc/error_log.hpp"
#include "ipc/layout.hpp"
#include "ipc/monotonic_clock.hpp"
#include "ipc/profile_layout.hpp"
#include "ipc/semctl_argument.hpp"
#include "ipc/texts.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// 0 when done, else the errno of the failed semop.
int semop_once(int semId, std::uint16_t number, short delta, short flags) {
  sembuf operation{number, delta, flags};
  return semop(semId, &operation, 1) == 0 ? 0 : errno;
}

void log_failed_wait(std::uint16_t number) {
  const char* text = error_text();
  log_line(text::kWaitFailed, number, text);
}

constexpr long kNanosPerSecond = 1000000000L;

timespec monotonic_now() {
  timespec now{};
  read_monotonic_clock(now);  // cannot fail for this clock
  return now;
}

// The time from now to the deadline in `left`; false when none is left.
bool time_left(const Deadline& deadline, timespec& left) {
  const timespec now = monotonic_now();
  left.tv_sec = deadline.at.tv_sec - now.tv_sec;
  left.tv_nsec = deadline.at.tv_nsec - now.tv_nsec;
  if (left.tv_nsec < 0) {
    left.tv_nsec += kNanosPerSecond;
    --left.tv_sec;
  }
  return left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec > 0);
}

// One wait that ends at the deadline: errno of the failed call, else 0. EAGAIN means the time
// ran out; `last` says whether this was the try without waiting made once it had. The timeout
// goes through glibc's semtimedop, which takes the timespec of this build (a 64-bit time_t build
// for 32-bit ARM lands on the time64 system call), so the struct never meets another ABI.
int wait_step_before(int semId, std::uint16_t number, const Deadline& deadline, bool& last) {
  timespec left{};
  last = !time_left(deadline, left);
  if (last) {
    return semop_once(semId, number, -1, IPC_NOWAIT);
  }
  sembuf operation{number, -1, 0};
  return semtimedop(semId, &operation, 1, &left) == 0 ? 0 : errno;
}

// Field 22 of /proc/self/stat. The second field, the command name in parentheses, may hold
// spaces and parentheses itself, so the fields are counted from its last ')'.
bool read_start_ticks(std::uint64_t& startTicks) {
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return false;
  }
  std::array<char, 1024> text{};
  const ssize_t got = read(fd, text.data(), text.size() - 1);
  close(fd);
  if (got <= 0) {
    return false;
  }
  const char* end = std::strrchr(text.data(), ')');
  if (end == nullptr) {
    return false;
  }
  // After ')': field 3 (the state) is the first; the start time is 19 fields further on.
  const char* at = end + 1;
  for (int field = 3; field < 22 && at != nullptr; ++field) {
    at = std::strchr(at + 1, ' ');
  }
  if (at == nullptr) {
    return false;
  }
  char* parsed = nullptr;
  startTicks = std::strtoull(at + 1, &parsed, 10);
  return parsed != at + 1;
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
  log_line(text::kSignalFailed, text);
  return -1;
}

bool wait_uninterrupted(int semId, std::uint16_t number) {
  return wait_until(semId, number, nullptr, OnSignal::go_on) == WaitOutcome::taken;
}

Deadline deadline_after(std::uint32_t milliseconds) {
  Deadline deadline{monotonic_now()};
  deadline.at.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.at.tv_nsec >= kNanosPerSecond) {
    deadline.at.tv_nsec -= kNanosPerSecond;
    ++deadline.at.tv_sec;
  }
  return deadline;
}

WaitOutcome wait_until(int semId, std::uint16_t number, const Deadline* deadline,
                       OnSignal onSignal) {
  for (;;) {
    bool last = false;
    const int error = deadline == nullptr ? semop_once(semId, number, -1, 0)
                                          : wait_step_before(semId, number, *deadline, last);
    if (error == 0) {
      return WaitOutcome::taken;
    }
    if (error == EAGAIN && deadline != nullptr) {
      if (last) {
        return WaitOutcome::timed_out;
      }
      continue;  // the kernel's timeout ended a little early: one more try settles it
    }
    if (error == EINTR && onSignal == OnSignal::go_on) {
      continue;
    }
    errno = error;
    log_failed_wait(number);
    return error == EINTR ? WaitOutcome::interrupted : WaitOutcome::failed;
  }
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
  log_line(text::kTakeFailed, text);
  return TakeOutcome::failed;
}

GroupOutcome apply_without_waiting(int semId, std::initializer_list<SemaphoreStep> steps) {
  std::array<sembuf, kMaxGroupedSteps> operations{};
  if (steps.size() > operations.size()) {
    return GroupOutcome::not_applied;
  }
  std::size_t count = 0;
  for (const SemaphoreStep& step : steps) {
    operations[count++] = sembuf{step.number, step.delta, IPC_NOWAIT};
  }
  if (semop(semId, operations.data(), count) == 0) {
    return GroupOutcome::applied;
  }
  return errno == EAGAIN ? GroupOutcome::would_wait : GroupOutcome::not_applied;
}

int semaphore_value(int semId, std::uint16_t number) { return semctl(semId, number, GETVAL); }

int semaphore_waiters(int semId, std::uint16_t number) { return semctl(semId, number, GETNCNT); }

bool read_all_semaphores(int semId, SemaphoreValues& values) {
  // GETALL writes as many values as the set has, whatever the buffer holds. The log line keeps
  // its name: it says that the values could not be read.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int value = semctl(semId, static_cast<int>(i), GETVAL);
    if (value == -1) {
      log_errno(text::kGetAllFailed);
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
  status.creatorUid = facts.sem_perm.cuid;
  status.mode = facts.sem_perm.mode & 0777U;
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

int segment_status(int shmId, SegmentStatus& status) {
  shmid_ds facts{};
  if (shmctl(shmId, IPC_STAT, &facts) != 0) {
    return -1;
  }
  status.bytes = facts.shm_segsz;
  status.creator = facts.shm_cpid;
  status.creatorUid = facts.shm_perm.cuid;
  status.mode = facts.shm_perm.mode & 0777U;
  return 0;
}

int create_companion_set(key_t key, unsigned mode) {
  return semget(key, companion::kSemaphoreCount, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

int set_up_companion_set(int semId) {
  std::array<unsigned short, companion::kSemaphoreCount> values{};
  values.fill(1);
  SemctlArgument argument{};
  argument.array = values.data();
  return semctl(semId, 0, SETALL, argument);
}

int create_companion_segment(key_t key, unsigned mode) {
  return shmget(key, companion::kRecordSize, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

// Read and write asked for: a process that may not alter the record is refused here.
int open_companion_set(key_t key) { return semget(key, 0, 0600); }
int open_companion_segment(key_t key) { return shmget(key, 0, 0600); }

int create_profile_segment(key_t key, unsigned mode) {
  return shmget(key, profile::kTableSize, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

int open_profile_segment(key_t key) { return shmget(key, 0, 0600); }

TakeOutcome take_with_undo(int semId, std::uint16_t number, bool wait) {
  const auto flags = static_cast<short>(SEM_UNDO | (wait ? 0 : IPC_NOWAIT));
  for (;;) {
    const int error = semop_once(semId, number, -1, flags);
    if (error == 0) {
      return TakeOutcome::taken;
    }
    if (error == EAGAIN) {
      return TakeOutcome::busy;
    }
    if (error != EINTR) {
      return TakeOutcome::failed;
    }
  }
}

int give_with_undo(int semId, std::uint16_t number) {
  return semop_once(semId, number, +1, SEM_UNDO) == 0 ? 0 : -1;
}

bool own_process(std::uint32_t& pid, std::uint64_t& startTicks) {
  pid = static_cast<std::uint32_t>(getpid());
  return read_start_ticks(startTicks);
}

void pause_for(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool last_error_is_exists() { return errno == EEXIST; }

bool last_error_is_missing() { return errno == ENOENT; }

}  // namespace zrqsm
