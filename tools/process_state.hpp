// Whether a pid the kernel keeps for an IPC object still stands for a process that can act.
#pragma once

#include <sys/types.h>

namespace zrqsm_tool {

enum class ProcessState {
  running,
  stopped,      // stopped or traced: alive, and may go on at any moment
  dead,         // gone, or a zombie that will never run again
  not_visible,  // cannot be told from this pid namespace (pid 0 or hidden)
};

ProcessState process_state(pid_t pid);

const char* process_state_name(ProcessState state);

}  // namespace zrqsm_tool
