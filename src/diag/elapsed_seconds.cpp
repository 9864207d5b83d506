#include "ipc/monotonic_clock.hpp"

#include <zrq_shared_memory_interface.h>

#include <cstdint>
#include <ctime>

namespace {

constexpr std::int32_t kUpdateStamp = 1;

// Whole seconds of the monotonic clock; false when it cannot be read.
bool monotonic_seconds(std::int32_t& seconds) {
  timespec now{};
  if (!zrqsm::read_monotonic_clock(now)) {
    return false;
  }
  // Wraps like every peer's 32-bit count of seconds.
  seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(now.tv_sec));
  return true;
}

}  // namespace

extern "C" std::int32_t zrq_shared_memory_interface_utils_get_ElapsedSecs(
    std::int32_t* stamp, std::int32_t update) noexcept {
  std::int32_t now = 0;
  if (stamp == nullptr || !monotonic_seconds(now)) {
    return 0;
  }
  // Differences wrap in 32 bits, as the stamp itself does.
  const auto elapsed = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                                 static_cast<std::uint32_t>(*stamp));
  if (update == kUpdateStamp) {
    *stamp = now;
  }
  return elapsed;
}
