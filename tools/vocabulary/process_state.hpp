// Whether a process that an IPC object names still runs, as far as this pid namespace can tell.
#pragma once

namespace zrqsm_tool {

enum class ProcessState {
  running,      // it runs, or sleeps, e.g. in a semaphore wait
  stopped,      // stopped or traced: alive, but it gives nothing back until it is continued
  dead,         // gone, or a zombie with no thread left, not yet reaped: it holds nothing any more
  not_visible,  // this pid namespace cannot see it (the kernel reports such a pid as 0)
};

// "running", "stopped", "gone", "not visible". "gone" covers zombies too: a process that has
// ended holds nothing, reaped or not.
const char* process_state_name(ProcessState state);

}  // namespace zrqsm_tool
