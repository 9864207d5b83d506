// The error stream as programs that must keep running set it up: registration that falls back to
// stderr instead of ending the process, and a stream on the library's own duplicate of a
// descriptor.
#include "ipc/error_log.hpp"
#include "region/registration.hpp"
#include "region/registration_lock.hpp"

#include <cstdint>

extern "C" LIB_SHARED_MEM_IFACE_HANDLE* zrq_shared_memory_interface_register_without_exit(
    std::int32_t proj_id, std::uint32_t size) noexcept {
  const zrqsm::RegistrationLock serialised;
  zrqsm::open_log_or_stderr_if_unset();
  return zrqsm::register_region(proj_id, size);
}

extern "C" std::int32_t zrq_shared_memory_interface_set_error_stream(int fd) noexcept {
  const zrqsm::RegistrationLock serialised;
  return zrqsm::log_to_duplicate_of(fd);
}
