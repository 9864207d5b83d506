// `zrqsm top`: a region's lock in a terminal, redrawn each second until q.
#pragma once

#include "cli/arguments.hpp"

namespace zrqsm_tool {

int run_top(const Arguments& arguments);

}  // namespace zrqsm_tool
