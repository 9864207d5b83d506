#include "region/sysv.hpp"

#include <zrq_shared_memory_interface.h>

#include <cstdint>

namespace {

constexpr std::int32_t kUpdateStamp = 1;

}  // namespace

extern "C" std::int32_t zrq_shared_memory_interface_utils_get_ElapsedSecs(
    std::int32_t* stamp, std::int32_t update) noexcept {
  std::int32_t now = 0;
  if (stamp == nullptr || !zrqsm::monotonic_seconds(now)) {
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
