/*
 * Gives the tests forked children, a captured library log, a pipe gate and queries on System V
 * objects. start_child runs a body in a fork and its return value becomes the exit code that
 * wait_child decodes; run_in_child joins the two. CapturedLog works through the library's global
 * stream pointer, which also tells it whether the stream is still its own to flush or close.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace zrqsm_test {
namespace {

int exit_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  // A child killed by SIGKILL (9) yields 137, as a shell reports it.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

// The pointers refer into the by-value words, which live until execvp replaces the process; a
// return means it failed.
void exec_command(std::vector<std::string> words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
}

CapturedLog::CapturedLog() {
  stream_ = open_memstream(&buffer_, &size_);
  g_LIB_SHARED_MEM_IFACE_LoggingFD = stream_;
}

// Closing comes before free, because fclose still writes the final buffer address and size. When
// the global pointer no longer names this stream, only the buffer is released.
CapturedLog::~CapturedLog() {
  if (still_open()) {
    std::fclose(stream_);
    g_LIB_SHARED_MEM_IFACE_LoggingFD = nullptr;
  }
  std::free(buffer_);
}

std::string CapturedLog::text() const {
  if (still_open()) {
    // A memory stream updates buffer_ and size_ only on a flush or close.
    std::fflush(stream_);
  }
  return buffer_ == nullptr ? std::string() : std::string(buffer_, size_);
}

bool CapturedLog::still_open() const { return g_LIB_SHARED_MEM_IFACE_LoggingFD == stream_; }

pid_t start_child(const std::function<int()>& body) {
  // Empties the stdio buffers first; otherwise the child would inherit pending text and print it
  // twice.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A test process that ends without killing its children (a sanitizer's report, a timeout's
    // SIGKILL) takes them along, so that no locker runs on and holds ctest's output pipe open.
    // (A parent outside the child's pid namespace shows as 0.)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal does not fire for a parent that died before prctl, so a changed parent is
    // checked here.
    if (const pid_t now = getppid(); now != parent && now != 0) {
      _exit(kChildFailed);
    }
    const int code = body();
    std::fflush(nullptr);
    _exit(code);
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return exit_status(status);
}

char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself contain ')', so the last one counts: in "7 (a) b) S 1" the state
  // is the S two characters on.
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

int run_in_child(const std::function<int()>& body) { return wait_child(start_child(body)); }

Gate::Gate() {
  if (pipe2(fds_, O_CLOEXEC) != 0) {
    std::abort();
  }
}

Gate::~Gate() {
  close(fds_[0]);
  close(fds_[1]);
}

void Gate::open() {
  const char byte = 1;
  // One byte per possible waiter is not needed: waiters only look for readability.
  if (write(fds_[1], &byte, 1) != 1) {
    std::abort();
  }
}

bool Gate::wait() {
  char byte = 0;
  ssize_t n = 0;
  do {
    // Blocks while the pipe is empty, so waiters pass one after another with the single byte.
    n = read(fds_[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    // Put it back so every other waiter passes too.
    return write(fds_[1], &byte, 1) == 1;
  }
  return false;
}

std::array<int, 5> semaphore_values(int semId) {
  std::array<int, 5> values{};
  for (int i = 0; i < 5; ++i) {
    values[static_cast<std::size_t>(i)] = semctl(semId, i, GETVAL);
  }
  return values;
}

key_t region_key(std::int32_t projId) { return ftok(ZRQSM_TEST_KEY_PATH, projId); }

// Without IPC_CREAT this only looks up, giving -1 when no set exists.
int find_semaphore_set(std::int32_t projId) { return semget(region_key(projId), 0, 0); }

int find_segment(std::int32_t projId) { return shmget(region_key(projId), 0, 0); }

std::size_t segment_size(int shmId) {
  shmid_ds status{};
  return shmctl(shmId, IPC_STAT, &status) == 0 ? status.shm_segsz : 0;
}

unsigned long segment_attachments(int shmId) {
  shmid_ds status{};
  return shmctl(shmId, IPC_STAT, &status) == 0 ? status.shm_nattch : 0;
}

int ipc_object_count() {
  seminfo sets{};
  shm_info segments{};
  if (semctl(0, 0, SEM_INFO, &sets) < 0 ||
      shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&segments)) < 0) {
    return -1;
  }
  // One set plus one segment counts as 2, whatever the number of semaphores in the set.
  return sets.semusz + segments.used_ids;
}

bool wait_for_waiters(int semId, int number, int count, bool zeroWait) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(20);
  while (steady_clock::now() < deadline) {
    if (semctl(semId, number, zeroWait ? GETZCNT : GETNCNT) >= count) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

void handle_sigusr1_without_restart(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
}

// Unlike SIG_IGN, an empty handler still interrupts a blocking call.
void ignore_signal(int) {}

}  // namespace zrqsm_test
