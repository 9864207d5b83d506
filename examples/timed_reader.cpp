// The reader in C++ with a bound on its wait: registers region 1, prints the shared data as text
// under a read lock that it waits at most two seconds for, and unregisters. A region whose lock
// a dead process still holds is reported instead of waited on for ever (see `zrqsm status`).
// Run it while ./writer keeps the region registered.
#include <zrqsm.hpp>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <span>
#include <system_error>

int main() {
  try {
    // The library logs to its own duplicate of stderr and closes only that one.
    zrqsm::set_error_stream(STDERR_FILENO);
    // The caller name is a string literal: the trace keeps its address for the life of the region.
    zrqsm::region region(zrqsm::region_id::one, 256, "example-timed-reader");
    const std::shared_lock<zrqsm::region> reading(region, std::chrono::seconds(2));
    if (!reading.owns_lock()) {
      std::fprintf(stderr, "timed_reader: no read lock within 2 s; is the region wedged?\n");
      return 2;
    }
    // Shared data is foreign input: the text ends at its first NUL or at the end of the data.
    const std::span<const std::byte> data = region.data();
    const auto* chars = reinterpret_cast<const char*>(data.data());
    std::printf("%.*s\n", static_cast<int>(strnlen(chars, data.size())), chars);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "timed_reader: %s\n", e.what());
    return 1;
  }
  return 0;
}
