/*
 * Moves the calling process into its own IPC namespace, adding a user namespace that maps its ids
 * to 0 when the plain unshare is refused.
 */
#include "ipc_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace zrqsm_test {
namespace {

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

bool enter_private_ipc_namespace() {
  if (unshare(CLONE_NEWIPC) == 0) {
    return true;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
    return false;
  }
  // An unprivileged process may write gid_map only after setgroups is denied; a failure here is
  // left to show there.
  write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace zrqsm_test
