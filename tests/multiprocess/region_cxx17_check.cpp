// zrqsm.hpp compiled as C++17: the data as pointer and size, the guards, the timed locks.
#include "region_cxx17_check.hpp"

#include <zrqsm.hpp>

#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

static_assert(__cplusplus < 202002L, "this file checks the header under C++17");
static_assert(!std::is_copy_constructible_v<zrqsm::region>);
static_assert(std::is_nothrow_move_constructible_v<zrqsm::region>);
// C++17 code gets a bare pointer from data(), so the length has to come from size().
static_assert(std::is_same_v<decltype(std::declval<zrqsm::region&>().data()), std::byte*>);

namespace zrqsm_test {

bool write_under_cxx17_guards(zrqsm::region& region, const char* text) {
  {
    const std::unique_lock<zrqsm::region> writing(region, std::chrono::milliseconds(1000));
    // The terminator needs a byte too: a region of 64 bytes takes 63 characters at most. A lock
    // that was had is given back on this return as well.
    if (!writing.owns_lock() || std::strlen(text) >= region.size()) {
      return false;
    }
    std::memcpy(region.data(), text, std::strlen(text) + 1);
  }
  // The writing guard ended with its block; still held, it would make this try fail.
  const std::shared_lock<zrqsm::region> reading(region, std::try_to_lock);
  return reading.owns_lock() &&
         std::strcmp(reinterpret_cast<const char*>(region.data()), text) == 0;
}

void* cxx17_data(const zrqsm::region& region) { return region.data(); }

}  // namespace zrqsm_test
