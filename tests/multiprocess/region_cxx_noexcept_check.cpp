// zrqsm.hpp in a program built with -fno-exceptions -fno-rtti: registration, the locks and the
// errors through the std::error_code& overloads. Exits 0 when every check holds, else the number
// of the first that did not.
#include "ipc_namespace.hpp"

#include <zrqsm.hpp>

#include <sys/sem.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#if defined(__cpp_exceptions) || defined(__cpp_rtti)
#error "this program checks the header without exceptions and RTTI"
#endif

int main() {
  if (!zrqsm_test::enter_private_ipc_namespace()) {
    return 77;
  }
  std::error_code ec;
  zrqsm::set_error_stream(STDERR_FILENO, ec);
  const zrqsm::region region(zrqsm::region_id::one, 64, "noexcept", ec);
  const bool streamSet = !ec;
  // In order: each check runs after the ones before it.
  const bool checks[] = {
      streamSet,
      !ec && region.registered(),
      region.try_lock(ec) && !ec,
      (region.unlock(), region.try_lock_shared_for(std::chrono::hours::max(), ec)) && !ec,
      (region.unlock_shared(), region.as<int>() != nullptr),
      (semctl(region.native_handle()->semId, 0, IPC_RMID) == 0),
      (region.lock(ec), ec == std::errc::identifier_removed),
      (region.lock_shared(ec), ec == zrqsm::errc::set_removed),
  };
  for (int i = 0; i < static_cast<int>(sizeof checks / sizeof checks[0]); ++i) {
    if (!checks[i]) {
      std::fprintf(stderr, "region_cxx_noexcept_check: check %d failed\n", i + 1);
      return i + 1;
    }
  }
  return 0;
}
