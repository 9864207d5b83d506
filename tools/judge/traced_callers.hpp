// The callers whose trace records show them waiting for or holding a semaphore, read from a copy
// of the management area.
#pragma once

#include "vocabulary/region.hpp"

#include <string>
#include <vector>

namespace zrqsm_tool {

// One semaphore at one nesting depth of a caller's trace record.
struct TracedSemaphore {
  int depth;
  int semaphore;
};

// A caller whose trace record shows it waiting for or holding a semaphore.
struct TracedCaller {
  bool writer;
  int number;  // the record's number in its table, from 1, as in the dump
  std::string name;
  std::vector<TracedSemaphore> semaphores;
};

std::vector<TracedCaller> traced_callers(const LIB_SHARED_MEM_IFACE_MANAGMENT& area);

}  // namespace zrqsm_tool
