#include "sample/registration_wait.hpp"

#include "ipc/companion_layout.hpp"

#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace zrqsm_tool {
namespace {

constexpr int kStartTries = 1000;  // 1 ms apart

int semop_retried(int semId, sembuf* ops, std::size_t count) {
  int rc = 0;
  do {
    rc = semop(semId, ops, count);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

void wake(int wakeFd) {
  const std::uint64_t one = 1;
  while (write(wakeFd, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void wait_loop(int recordSemId, int wakeFd, const std::shared_ptr<std::atomic<bool>>& running) {
  for (;;) {
    // Ends once some process holds the guard.
    sembuf taken{zrqsm::companion::kGuard, 0, 0};
    if (semop_retried(recordSemId, &taken, 1) != 0) {
      break;
    }
    // Ends once it is free again, so that the look it wakes sees the finished slot; -1 and +1 in
    // one call leave the value as it was.
    sembuf free[2] = {{zrqsm::companion::kGuard, -1, 0}, {zrqsm::companion::kGuard, 1, 0}};
    if (semop_retried(recordSemId, free, 2) != 0) {
      break;
    }
    wake(wakeFd);
  }
  running->store(false);
  wake(wakeFd);
}

}  // namespace

void wait_for_registrations(int recordSemId, int wakeFd,
                            std::shared_ptr<std::atomic<bool>> running) {
  using namespace std::chrono_literals;
  running->store(true);
  const int before = semctl(recordSemId, zrqsm::companion::kGuard, GETZCNT);
  std::thread(wait_loop, recordSemId, wakeFd, running).detach();
  // Returns once the thread waits (the guard's zero-waiters rose), so that a registration after
  // this return is never missed; bounded, as another waiter may leave meanwhile.
  for (int i = 0; i < kStartTries && running->load() &&
                  semctl(recordSemId, zrqsm::companion::kGuard, GETZCNT) <= before;
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace zrqsm_tool
