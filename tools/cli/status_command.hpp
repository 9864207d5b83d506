// `zrqsm status`: each region asked for, looked at until its verdict stands, as text or JSON.
#pragma once

#include "cli/arguments.hpp"

namespace zrqsm_tool {

int run_status(const Arguments& arguments);

}  // namespace zrqsm_tool
