#include "process_state.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace zrqsm_tool {
namespace {

// The state letter of /proc/<pid>/stat, which follows the command name's closing parenthesis
// (the name itself may hold parentheses, so the last one counts); 0 when it cannot be read.
char state_letter(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  char buffer[512];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string text(buffer, n);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return 0;
  }
  return text[close + 2];
}

}  // namespace

ProcessState process_state(pid_t pid) {
  // The kernel reports 0 for a process that this pid namespace cannot see.
  if (pid <= 0) {
    return ProcessState::not_visible;
  }
  switch (state_letter(pid)) {
    case 'Z':
    case 'X':
      return ProcessState::dead;
    case 'T':
    case 't':
      return ProcessState::stopped;
    case 0:
      // No /proc entry: gone, unless kill still finds it (a /proc of another namespace).
      return kill(pid, 0) == -1 && errno == ESRCH ? ProcessState::dead : ProcessState::not_visible;
    default:
      return ProcessState::running;
  }
}

const char* process_state_name(ProcessState state) {
  switch (state) {
    case ProcessState::running:
      return "running";
    case ProcessState::stopped:
      return "stopped";
    case ProcessState::dead:
      return "dead";
    case ProcessState::not_visible:
      return "not visible";
  }
  return "?";
}

}  // namespace zrqsm_tool
