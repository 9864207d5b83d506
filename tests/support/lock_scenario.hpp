// What the lock tests share: a registration for the life of a test, forked lockers that cannot
// outlive a failed test, a mapping they report through, bounded waits, and a look at the trace
// records a lock call leaves.
#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <utility>

namespace zrqsm_test {

using LockOperation = std::int32_t (*)(LIB_SHARED_MEM_IFACE_HANDLE*, const char*);
using Semas = std::array<unsigned, 4>;

inline constexpr unsigned kNone = TRACE_NO_SEMA;
inline constexpr std::chrono::seconds kBound{20};

// One registration of the test region for the life of the object. Forked lockers use the copy
// of the handle they inherit, so each process keeps its own readerLocks.
class Registration {
 public:
  explicit Registration(std::uint32_t size = 4096)
      : handle_(zrq_shared_memory_interface_register(kRegion, size)) {}
  ~Registration() { zrq_shared_memory_interface_unregister(handle_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration(Registration&&) = delete;
  Registration& operator=(Registration&&) = delete;

  [[nodiscard]] LIB_SHARED_MEM_IFACE_HANDLE* handle() const { return handle_; }
  [[nodiscard]] LIB_SHARED_MEM_IFACE_MANAGMENT& area() const { return *handle_->pManagment; }
  [[nodiscard]] const LIB_SHARED_MEM_IFACE_STATS& stats() const {
    return handle_->pManagment->stats;
  }
  [[nodiscard]] int semId() const { return handle_->semId; }

 private:
  LIB_SHARED_MEM_IFACE_HANDLE* handle_;
};

// Polls `condition` until it holds or the bound has passed; the result says which.
inline bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Processes blocked in a wait on semaphore `number`.
inline int waiting_on(int semId, int number) { return semctl(semId, number, GETNCNT); }

// Takes (-1) or gives back (+1) one semaphore straight from the set, as a peer that holds it
// would: ASSERT_TRUE(take_semaphore(semId, SEMA_NO_WAITING)).
inline testing::AssertionResult change_semaphore(int semId, int number, short by) {
  sembuf operation{static_cast<unsigned short>(number), by, 0};
  if (semop(semId, &operation, 1) == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "semop " << by << " on semaphore " << number << ": " << std::strerror(errno);
}
inline testing::AssertionResult take_semaphore(int semId, int number) {
  return change_semaphore(semId, number, -1);
}
inline testing::AssertionResult give_semaphore(int semId, int number) {
  return change_semaphore(semId, number, +1);
}

// A forked locker. If the test ends without waiting for it (a failed assertion, a lock that
// never comes), it is killed and reaped, so nothing stays blocked on a semaphore behind the test.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) : pid_(start_child(body)) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_child(pid_);
    }
  }
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // True once the child has ended; it is not reaped, so wait() still gets its status.
  [[nodiscard]] bool ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Exit status (128 + signal if killed); -1 if it did not end within the bound, and then it is
  // killed.
  int wait() {
    if (pid_ <= 0) {
      return -1;  // waited for already
    }
    const bool done = wait_until([this] { return ended(); });
    if (!done) {
      kill(pid_, SIGKILL);
    }
    const int status = wait_child(std::exchange(pid_, -1));
    return done ? status : -1;
  }

 private:
  pid_t pid_;
};

// Waits (bounded) until `count` processes, `child` among them, wait on semaphore `number`. Fails
// at once if the child ends instead: it got through where it should have waited.
inline testing::AssertionResult blocks_on(const ChildProcess& child, int semId, int number,
                                          int count = 1) {
  wait_until([&] { return waiting_on(semId, number) >= count || child.ended(); });
  if (child.ended()) {
    return testing::AssertionFailure() << "the child ended instead of waiting on " << number;
  }
  if (waiting_on(semId, number) < count) {
    return testing::AssertionFailure() << "fewer than " << count << " wait on " << number;
  }
  return testing::AssertionSuccess();
}

// A zero-initialised T in a MAP_SHARED mapping, written by forked children and read by the
// test. T holds only lock-free atomics and plain data.
template <class T>
class SharedMapping {
 public:
  SharedMapping() {
    void* memory =
        mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      std::abort();
    }
    object_ = new (memory) T();
  }
  ~SharedMapping() {
    object_->~T();
    munmap(object_, sizeof(T));
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  SharedMapping(SharedMapping&&) = delete;
  SharedMapping& operator=(SharedMapping&&) = delete;

  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

 private:
  T* object_ = nullptr;
};

// The record that carries `name` in a table, or null.
inline const LIB_SHARED_MEM_IFACE_DEBUG_INFO* find_record(
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (table[i].pCallerId != 0 && std::strcmp(table[i].callerName, name) == 0) {
      return &table[i];
    }
  }
  return nullptr;
}

inline const LIB_SHARED_MEM_IFACE_DEBUG_INFO* writer_record(
    const LIB_SHARED_MEM_IFACE_MANAGMENT& area, const char* name) {
  return find_record(area.writerInfos, LIB_SHARED_MEM_IFACE_WRITER_INFOS, name);
}

inline const LIB_SHARED_MEM_IFACE_DEBUG_INFO* reader_record(
    const LIB_SHARED_MEM_IFACE_MANAGMENT& area, const char* name) {
  return find_record(area.readerInfos, LIB_SHARED_MEM_IFACE_READER_INFOS, name);
}

inline Semas semas_of(const LIB_SHARED_MEM_IFACE_DEBUG_INFO& record) {
  return {record.semas[0], record.semas[1], record.semas[2], record.semas[3]};
}

// The semaphore values while no lock call is under way: all five at 1 but SEMA_NO_ACCESSING,
// which is 0 while readers or a writer are inside.
inline std::array<int, 5> settled_semaphores(int noAccessing = 1) {
  return {1, noAccessing, 1, 1, 1};
}

}  // namespace zrqsm_test
