// Helpers shared by the test programs.
#pragma once

#include "ipc_namespace.hpp"

#include <zrq_shared_memory_interface.h>

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zrqsm_test {

inline constexpr std::int32_t kRegion = LIB_SHARED_MEM_IFACE_REGION_1;
inline constexpr const char* kTag = "[LIB_SHARED_MEM_IFACE MAIN][ERR]";
// The mode the library under test makes the region objects with (a build setting).
inline constexpr unsigned kIpcMode = ZRQSM_TEST_IPC_MODE;

// Points the library's error log at a memory stream for the life of the object.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  CapturedLog(CapturedLog&&) = delete;
  CapturedLog& operator=(CapturedLog&&) = delete;

  // Everything written so far (the library flushes each line).
  [[nodiscard]] std::string text() const;
  // True while the library still holds our stream (it closes it at its last unregistration).
  [[nodiscard]] bool still_open() const;

 private:
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

// Runs `handler` on SIGUSR1, without SA_RESTART: a system call the signal hits ends with EINTR,
// as the library's waits must see it (semop is never restarted after a handler anyway).
void handle_sigusr1_without_restart(void (*handler)(int));

// A handler that does nothing: the signal only interrupts.
void ignore_signal(int signal);

// The statistics block as its twelve 32-bit words, in their order in the shared area, to compare
// whole blocks and to see which word differs.
using StatsWords = std::array<std::uint32_t, 12>;
static_assert(sizeof(LIB_SHARED_MEM_IFACE_STATS) == sizeof(StatsWords));

inline StatsWords words_of(const LIB_SHARED_MEM_IFACE_STATS& stats) {
  StatsWords words;
  std::memcpy(words.data(), &stats, sizeof words);
  return words;
}

// Exit statuses of forked children, one meaning each; a child killed by a signal reads as
// 128 + signal. A child that reports a lock call's result (ZRQSM_TIMED_OUT to
// ZRQSM_TRY_REFUSED, -6..1) exits with 16 + result.
inline constexpr int kChildPassed = 0;          // the child's own checks held
inline constexpr int kChildFailed = 1;          // one of them did not
inline constexpr int kChildNotRegistered = 2;   // its registration of the region failed
inline constexpr int kChildNotPrepared = 3;     // a step before the one under test failed
inline constexpr int kChildCannotReport = 4;    // its note to the parent could not be written
inline constexpr int kChildGaveUpEarly = 5;     // a timed call gave up before its time was up
inline constexpr int kChildKeptAReadLock = 6;   // a call that gave up left a read lock counted
inline constexpr int kChildCannotRunHere = 77;  // this machine lacks what it needs: a skip
inline constexpr int kExecFailed = 127;         // exec failed, as a shell reports it
inline int result_status(std::int32_t result) { return result + 16; }

// Runs the program `words[0]` (looked up on PATH) with the other words as its arguments in place
// of this process; returns only if that failed, with errno set.
void exec_command(std::vector<std::string> words);

// Runs `body` in a forked child and returns its exit status (128 + signal if it was killed).
// The child ends with _exit, so it never runs the parent's test teardown.
int run_in_child(const std::function<int()>& body);

// Starts `body` in a forked child and returns its pid without waiting.
pid_t start_child(const std::function<int()>& body);
// Exit status of a child started with start_child (128 + signal if it was killed).
int wait_child(pid_t pid);
// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z'...), or 0 if it cannot be read.
char state_of(pid_t pid);

// A one-shot signal between processes: one side waits until the other posts.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  Gate(Gate&&) = delete;
  Gate& operator=(Gate&&) = delete;
  void open();  // lets every waiter through
  bool wait();  // false if the writing side went away without opening
 private:
  int fds_[2]{};
};

std::array<int, 5> semaphore_values(int semId);
key_t region_key(std::int32_t projId = kRegion);
int find_semaphore_set(std::int32_t projId = kRegion);  // -1 if none
int find_segment(std::int32_t projId = kRegion);        // -1 if none
std::size_t segment_size(int shmId);
unsigned long segment_attachments(int shmId);
// Semaphore sets plus segments in this IPC namespace, whatever their keys.
int ipc_object_count();
// Waits (bounded) until `count` processes are blocked on semaphore `number`.
bool wait_for_waiters(int semId, int number, int count, bool zeroWait = false);

}  // namespace zrqsm_test
