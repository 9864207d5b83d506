// CLOCK_MONOTONIC, read here for the whole library: the timed locks' deadlines and the seconds
// stamps of ElapsedSecs. It never steps back and ignores changes of the wall clock.
#pragma once

#include <ctime>

namespace zrqsm {

// false when the clock cannot be read; on Linux this clock always can.
inline bool read_monotonic_clock(timespec& now) {
  return clock_gettime(CLOCK_MONOTONIC, &now) == 0;
}

}  // namespace zrqsm
