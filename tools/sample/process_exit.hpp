// Learning of a process's end from the kernel rather than by looking at /proc again and again.
#pragma once

#include <sys/types.h>

namespace zrqsm_tool {

// A pidfd of `pid`: readable (POLLIN) once the last thread of the process has exited. -1 with
// errno set when it cannot be had: ESRCH when no such process runs, ENOSYS when the kernel has
// no pidfd_open (before Linux 5.3).
int open_process_exit(pid_t pid);

}  // namespace zrqsm_tool
