#include "sample/process_exit.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zrqsm_tool {

// Through syscall(): C libraries older than the kernel call (glibc before 2.36) have no wrapper.
int open_process_exit(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace zrqsm_tool
