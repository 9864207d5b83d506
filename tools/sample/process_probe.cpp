#include "sample/process_probe.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace zrqsm_tool {
namespace {

// The state letter of /proc/PID/stat, or 0 if it cannot be read. The command name in brackets
// may itself hold blanks and brackets, so the letter is the one after the last ')'.
char state_letter(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  char text[512];
  const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const std::string line(text, size);
  const std::size_t bracket = line.rfind(')');
  if (bracket == std::string::npos || bracket + 2 >= line.size()) {
    return 0;
  }
  return line[bracket + 2];
}

// The threads /proc/PID/status counts for the process, the leader among them even as a zombie;
// 0 if it cannot be read.
int thread_count(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  int count = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &count) == 1) {
      break;
    }
  }
  std::fclose(file);
  return count;
}

// /proc shows the processes of the pid namespace it was mounted for, which need not be ours.
bool proc_is_ours() {
  char link[32] = {};
  const ssize_t size = readlink("/proc/self", link, sizeof link - 1);
  return size > 0 && std::to_string(getpid()) == std::string(link, static_cast<std::size_t>(size));
}

}  // namespace

ProcessState process_state(pid_t pid) {
  if (pid <= 0) {
    return ProcessState::not_visible;
  }
  // EPERM: the pid is in use by another user's process, which is alive or a zombie.
  if (kill(pid, 0) == -1 && errno == ESRCH) {
    return ProcessState::dead;
  }
  static const bool procUsable = proc_is_ours();
  if (!procUsable) {
    return ProcessState::running;  // it exists; whether it is a zombie cannot be read here
  }
  switch (state_letter(pid)) {
    case 'Z':
    case 'X':
    case 'x':
      // A leader that has ended while other threads of its group still run, or are still on
      // their way out: the process ends with the last of them, and only then does the kernel
      // give back what it took with undo.
      return thread_count(pid) > 1 ? ProcessState::running : ProcessState::dead;
    case 'T':
    case 't':
      return ProcessState::stopped;
    case 0:
      // Gone since kill() looked, or hidden from us (/proc mounted with hidepid).
      return kill(pid, 0) == -1 && errno == ESRCH ? ProcessState::dead : ProcessState::running;
    default:
      return ProcessState::running;
  }
}

}  // namespace zrqsm_tool
