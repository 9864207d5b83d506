// Asks the kernel whether a process that an IPC object names still runs.
#pragma once

#include "vocabulary/process_state.hpp"

#include <sys/types.h>

namespace zrqsm_tool {

ProcessState process_state(pid_t pid);

}  // namespace zrqsm_tool
