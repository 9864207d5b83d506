#include "ipc/own_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zrqsm {
namespace {

// Field 22 of /proc/self/stat. The second field, the command name in parentheses, may hold
// spaces and parentheses itself, so the fields are counted from its last ')'.
bool read_start_ticks(std::uint64_t& startTicks) {
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return false;
  }
  std::array<char, 1024> text{};
  const ssize_t got = read(fd, text.data(), text.size() - 1);
  close(fd);
  if (got <= 0) {
    return false;
  }
  const char* end = std::strrchr(text.data(), ')');
  if (end == nullptr) {
    return false;
  }
  // After ')': field 3 (the state) is the first; the start time is 19 fields further on.
  const char* at = end + 1;
  for (int field = 3; field < 22 && at != nullptr; ++field) {
    at = std::strchr(at + 1, ' ');
  }
  if (at == nullptr) {
    return false;
  }
  char* parsed = nullptr;
  startTicks = std::strtoull(at + 1, &parsed, 10);
  return parsed != at + 1;
}

}  // namespace

bool own_process(std::uint32_t& pid, std::uint64_t& startTicks) {
  pid = static_cast<std::uint32_t>(getpid());
  return read_start_ticks(startTicks);
}

void pause_for(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool last_error_is_exists() { return errno == EEXIST; }

bool last_error_is_missing() { return errno == ENOENT; }

}  // namespace zrqsm
