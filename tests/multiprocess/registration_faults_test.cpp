// Registration when system calls fail under it: a failed SETALL, a failed attach, and waits on
// SEMA_LIB_MGR that are interrupted or can never succeed; and a registration that meets another
// while it sets up a new set.
//
// This program defines semctl, shmat and semop itself. It is linked with its symbols exported, so
// these definitions take the place of the C library's for the library under test as well; each
// passes the call on to the C library's unless a fault below is armed.
#include "ipc/semctl_argument.hpp"
#include "libc_entry_points.hpp"
#include "lock_scenario.hpp"
#include "test_support.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace zrqsm_test;

namespace {

// One-shot faults: each makes the next matching call fail with its errno, then disarms itself.
struct Faults {
  int setall = 0;       // semctl SETALL
  int attach = 0;       // shmat
  int managerWait = 0;  // semop waiting on SEMA_LIB_MGR
};
Faults g_faults;

// Stops this process right after its SETALL until the test lets it go on.
struct PauseAfterSetall {
  zrqsm_test::Gate* reached = nullptr;
  zrqsm_test::Gate* resume = nullptr;
};
PauseAfterSetall g_pauseAfterSetall;

// When set, one byte is written there the first time a take of SEMA_LIB_MGR without waiting is
// refused.
int g_noteRefusedManagerTakeFd = -1;

bool fire(int& fault) {
  if (fault == 0) {
    return false;
  }
  errno = fault;
  fault = 0;
  return true;
}

template <typename Function>
Function next_definition(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::abort();
  }
  return reinterpret_cast<Function>(symbol);
}

}  // namespace

extern "C" int semctl(int semId, int number, int cmd, ...) noexcept {
  using Real = int (*)(int, int, int, ...);
  static const Real real = next_definition<Real>(kSemctlEntryPoint);
  zrqsm::SemctlArgument argument{};
  if (zrqsm::semctl_takes_argument(cmd)) {
    va_list args;
    va_start(args, cmd);
    argument = va_arg(args, zrqsm::SemctlArgument);
    va_end(args);
  }
  if (cmd == SETALL && fire(g_faults.setall)) {
    return -1;
  }
  const int result = real(semId, number, cmd, argument);
  if (cmd == SETALL && g_pauseAfterSetall.reached != nullptr) {
    const int saved = errno;
    g_pauseAfterSetall.reached->open();
    g_pauseAfterSetall.resume->wait();
    errno = saved;
  }
  return result;
}

extern "C" void* shmat(int shmId, const void* address, int flags) noexcept {
  static const auto real = next_definition<void* (*)(int, const void*, int)>("shmat");
  if (fire(g_faults.attach)) {
    return reinterpret_cast<void*>(-1);  // NOLINT(performance-no-int-to-ptr): shmat's failure
  }
  return real(shmId, address, flags);
}

extern "C" int semop(int semId, sembuf* operations, size_t count) noexcept {
  static const auto real = next_definition<int (*)(int, sembuf*, size_t)>("semop");
  const bool managerWait =
      count == 1 && operations[0].sem_num == SEMA_LIB_MGR && operations[0].sem_op < 0;
  if (managerWait && fire(g_faults.managerWait)) {
    return -1;
  }
  const int result = real(semId, operations, count);
  if (managerWait && result == -1 && errno == EAGAIN && g_noteRefusedManagerTakeFd != -1) {
    const int saved = errno;
    const char byte = 1;
    if (write(g_noteRefusedManagerTakeFd, &byte, 1) != 1) {
      _exit(kChildCannotReport);
    }
    g_noteRefusedManagerTakeFd = -1;
    errno = saved;
  }
  return result;
}

namespace {

using Handle = LIB_SHARED_MEM_IFACE_HANDLE;

constexpr std::array<int, 5> kAllOnes = {1, 1, 1, 1, 1};

std::string line(const std::string& text) { return kTag + text; }

std::string init_failed_line() { return line("zrq_shared_memory_interface_init failed: rc=-1\n"); }

// Leaves the region's set behind (it is never removed), set up and with all semaphores at 1.
int register_and_unregister() {
  CapturedLog log;
  zrq_shared_memory_interface_unregister(zrq_shared_memory_interface_register(kRegion, 64));
  return log.text().empty() ? kChildPassed : kChildFailed;
}

class RegistrationFaults : public testing::Test {
 protected:
  void TearDown() override { g_faults = {}; }
  CapturedLog log_;
};

}  // namespace

// A set left at the 0s it was created with would hold every later registration of the region,
// in every process, at SEMA_LIB_MGR for good.
TEST_F(RegistrationFaults, FailedSetallRemovesTheNewSetSoTheNextRegistrationStartsAfresh) {
  g_faults.setall = EPERM;
  EXPECT_EQ(zrq_shared_memory_interface_register(kRegion, 4096), nullptr);
  EXPECT_EQ(log_.text(),
            line("SETALL to 1 failed: Operation not permitted!\n") + init_failed_line());
  ASSERT_EQ(ipc_object_count(), 0) << "the unset set must be gone, or the next call blocks";

  Handle* handle = zrq_shared_memory_interface_register(kRegion, 4096);
  ASSERT_NE(handle, nullptr) << log_.text();
  EXPECT_EQ(handle->created, 1);
  EXPECT_EQ(semaphore_values(handle->semId), kAllOnes);
  zrq_shared_memory_interface_unregister(handle);
}

// The segment the failed call created stays; the next registration finds it, so it does not
// initialise it, and its trace records read all zeros rather than TRACE_NO_SEMA.
TEST_F(RegistrationFaults, FailedAttachRemovesTheNewSegmentSoTheNextRegistrationSetsItUp) {
  g_faults.attach = ENOMEM;
  EXPECT_EQ(zrq_shared_memory_interface_register(kRegion, 4096), nullptr);
  EXPECT_EQ(log_.text(), line("shmat faild: Cannot allocate memory\n"));
  EXPECT_EQ(find_segment(), -1);
  EXPECT_EQ(semaphore_values(find_semaphore_set()), kAllOnes) << "SEMA_LIB_MGR signalled again";

  Handle* handle = zrq_shared_memory_interface_register(kRegion, 4096);
  ASSERT_NE(handle, nullptr) << log_.text();
  EXPECT_EQ(handle->created, 1);
  EXPECT_EQ(handle->pManagment->writerInfos[0].semas[0], TRACE_NO_SEMA) << "not initialised";
  zrq_shared_memory_interface_unregister(handle);
}

// A wait that can never succeed (here: the id names no set any more) ends the registration. It
// never held SEMA_LIB_MGR, so it must not signal it, and it must not go on to the segment.
TEST_F(RegistrationFaults, ManagerWaitThatFailsForGoodReturnsNullWithoutSignalling) {
  // The set's creator never waits there, so another process makes the set first.
  ASSERT_EQ(run_in_child(register_and_unregister), 0);
  g_faults.managerWait = EINVAL;
  EXPECT_EQ(zrq_shared_memory_interface_register(kRegion, 4096), nullptr);
  EXPECT_EQ(log_.text(), line("OP P on 4 failed: Invalid argument\n") + init_failed_line());
  EXPECT_EQ(semaphore_values(find_semaphore_set()), kAllOnes);
  EXPECT_EQ(find_segment(), -1);
}

namespace {

int g_signalledFd = -1;

void note_signal(int) {
  const char byte = 1;
  if (write(g_signalledFd, &byte, 1) != 1) {
    _exit(kChildCannotReport);
  }
}

// A child process registering a region whose SEMA_LIB_MGR this test holds, so that the child
// blocks in the wait on it until the test interferes.
class BlockedRegistration : public testing::Test {
 protected:
  static constexpr int kAsExpected = 0;
  static constexpr int kUnexpectedHandle = 1;
  static constexpr int kUnexpectedLog = 2;

  void SetUp() override {
    ASSERT_EQ(run_in_child(register_and_unregister), 0);
    semId_ = find_semaphore_set();
    ASSERT_NE(semId_, -1);
    ASSERT_TRUE(take_semaphore(semId_, SEMA_LIB_MGR));
    ASSERT_EQ(pipe(signalled_), 0);
  }

  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      wait_child(child_);
    }
    close(signalled_[0]);
    close(signalled_[1]);
  }

  // Starts the child; it ends with kAsExpected when its registration returned a handle or not as
  // `expectHandle` says and wrote exactly `expectedLog`.
  void start(bool expectHandle, const std::string& expectedLog) {
    child_ = start_child([&] {
      close(signalled_[0]);
      g_signalledFd = signalled_[1];
      handle_sigusr1_without_restart(note_signal);
      CapturedLog log;
      Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
      if ((handle != nullptr) != expectHandle) {
        return kUnexpectedHandle;
      }
      zrq_shared_memory_interface_unregister(handle);
      return log.text() == expectedLog ? kAsExpected : kUnexpectedLog;
    });
    close(signalled_[1]);
    signalled_[1] = -1;
  }

  [[nodiscard]] bool child_blocked_at_manager() const {
    return wait_for_waiters(semId_, SEMA_LIB_MGR, 1);
  }

  int child_status() {
    const int status = wait_child(child_);
    child_ = -1;
    return status;
  }

  int semId_ = -1;
  pid_t child_ = -1;
  int signalled_[2] = {-1, -1};
};

}  // namespace

// A signal handler that runs while registration waits must not end the registration: the wait
// is repeated, silently, until the semaphore is given.
TEST_F(BlockedRegistration, InterruptedWaitIsRepeatedUntilTheSemaphoreIsGiven) {
  start(true, "");
  ASSERT_TRUE(child_blocked_at_manager());
  ASSERT_EQ(kill(child_, SIGUSR1), 0);
  char byte = 0;
  ASSERT_EQ(read(signalled_[0], &byte, 1), 1) << "the handler ran";
  ASSERT_TRUE(give_semaphore(semId_, SEMA_LIB_MGR));
  EXPECT_EQ(child_status(), kAsExpected);
  EXPECT_EQ(semaphore_values(semId_), kAllOnes);
}

TEST_F(BlockedRegistration, SetRemovedDuringTheWaitEndsTheRegistrationWithRcMinus1) {
  start(false, line("OP P on 4 failed: Identifier removed\n") + init_failed_line());
  ASSERT_TRUE(child_blocked_at_manager());
  ASSERT_EQ(semctl(semId_, 0, IPC_RMID), 0);
  EXPECT_EQ(child_status(), kAsExpected);
  EXPECT_EQ(ipc_object_count(), 0) << "no segment was made";
}

// A reader died inside (readerCount stays 1) and the set alone was removed from outside, while
// this process keeps the segment attached. The registration that makes the new set puts the
// counts to rest; a second registration that opens the new set right after its SETALL must not
// get past SEMA_LIB_MGR before that, or its first reader would skip the room on the old count.
TEST_F(RegistrationFaults, NewSetOverALiveSegmentAdmitsNobodyBeforeItsCreatorPutTheLockAtRest) {
  Handle* keeper = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(keeper, nullptr) << log_.text();
  ASSERT_EQ(run_in_child([] {
              CapturedLog log;
              Handle* reader = zrq_shared_memory_interface_register(kRegion, 64);
              return reader != nullptr && zrq_shared_memory_interface_reader_lock(
                                              reader, "dies inside") == ZRQSM_OK
                         ? kChildPassed
                         : kChildFailed;
            }),
            kChildPassed);
  ASSERT_EQ(keeper->pManagment->readerCount, 1U);
  ASSERT_EQ(semctl(keeper->semId, 0, IPC_RMID), 0);

  Gate setallDone;
  Gate resume;
  ChildProcess creator([&] {
    g_pauseAfterSetall = {&setallDone, &resume};
    CapturedLog log;
    const Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
    return handle != nullptr && handle->created == 0 && log.text().empty() ? kChildPassed
                                                                           : kChildFailed;
  });
  ASSERT_TRUE(setallDone.wait());
  EXPECT_EQ(semaphore_values(find_semaphore_set()), (std::array<int, 5>{1, 1, 1, 1, 0}));

  int refused[2];
  ASSERT_EQ(pipe(refused), 0);
  ChildProcess latecomer([&] {
    close(refused[0]);
    g_noteRefusedManagerTakeFd = refused[1];
    CapturedLog log;
    Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
    if (handle == nullptr ||
        zrq_shared_memory_interface_reader_lock(handle, "latecomer") != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    // The first reader of the new set: counted in alone, and holding the room.
    return handle->pManagment->readerCount == 1 &&
                   semctl(handle->semId, SEMA_NO_ACCESSING, GETVAL) == 0
               ? kChildPassed
               : kChildFailed;
  });
  close(refused[1]);
  char byte = 0;
  EXPECT_EQ(read(refused[0], &byte, 1), 1) << "the latecomer did not wait for the creator";
  close(refused[0]);
  EXPECT_EQ(keeper->pManagment->readerCount, 1U) << "nothing was reset before the creator went on";
  resume.open();
  EXPECT_EQ(creator.wait(), kChildPassed);
  EXPECT_EQ(latecomer.wait(), kChildPassed);
  zrq_shared_memory_interface_unregister(keeper);
}
