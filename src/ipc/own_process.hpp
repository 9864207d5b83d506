// What the library asks about its own process: its identity, a sleep, and the errno of the call
// that just failed.
#pragma once

#include <cstdint>

namespace zrqsm {

// The process's own thread group id and its start time in clock ticks since boot (field 22 of
// /proc/self/stat); false when the start time cannot be read.
bool own_process(std::uint32_t& pid, std::uint64_t& startTicks);

// Sleeps for `milliseconds`; a signal does not cut the sleep short.
void pause_for(unsigned milliseconds);

// errno of the call that just failed, for decisions such as "exists already".
bool last_error_is_exists();
bool last_error_is_missing();

}  // namespace zrqsm
