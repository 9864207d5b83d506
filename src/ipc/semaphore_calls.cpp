#include "ipc/semaphore_calls.hpp"

#include "ipc/error_log.hpp"
#include "ipc/monotonic_clock.hpp"
#include "ipc/texts.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace zrqsm {
namespace {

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

}  // namespace zrqsm
