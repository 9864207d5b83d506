// Counters in the management area are raised by many processes without a common lock; an atomic
// read-modify-write keeps every count. A peer that raises them with a plain increment still
// reads and writes the same 32-bit word.
#pragma once

#include <atomic>
#include <cstdint>

namespace zrqsm {

inline void raise_shared(std::uint32_t& counter) {
  std::atomic_ref<std::uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zrqsm
