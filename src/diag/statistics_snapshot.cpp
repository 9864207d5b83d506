#include "ipc/layout.hpp"

// A plain copy, taken without a semaphore: counters may be in mid-change.
extern "C" std::int32_t zrq_shared_memory_interface_get_stats(
    const LIB_SHARED_MEM_IFACE_HANDLE* handle, LIB_SHARED_MEM_IFACE_STATS* dest) noexcept {
  if (handle == nullptr) {
    return ZRQSM_NULL_HANDLE;
  }
  if (handle->pManagment == nullptr || dest == nullptr) {
    return ZRQSM_NO_MANAGEMENT_AREA;
  }
  *dest = handle->pManagment->stats;
  return ZRQSM_OK;
}
