// `zrqsm profile`: who waits for each region's lock and who holds it, how long.
#pragma once

#include "cli/arguments.hpp"

namespace zrqsm_tool {

int run_profile(const Arguments& arguments);

}  // namespace zrqsm_tool
