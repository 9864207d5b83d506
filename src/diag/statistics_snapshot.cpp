#include "ipc/layout.hpp"

namespace {

constexpr std::int32_t kDone = 0;
constexpr std::int32_t kNoAreaOrDestination = -1;
constexpr std::int32_t kNullHandle = -3;

}  // namespace

// A plain copy, taken without a semaphore: counters may be in mid-change.
extern "C" std::int32_t zrq_shared_memory_interface_get_stats(
    const LIB_SHARED_MEM_IFACE_HANDLE* handle, LIB_SHARED_MEM_IFACE_STATS* dest) noexcept {
  if (handle == nullptr) {
    return kNullHandle;
  }
  if (handle->pManagment == nullptr || dest == nullptr) {
    return kNoAreaOrDestination;
  }
  *dest = handle->pManagment->stats;
  return kDone;
}
