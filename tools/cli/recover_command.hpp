// `zrqsm recover`: gives back what dead processes hold in each region asked for, in the lock
// protocol's own order, so that the processes waiting for it go on.
#pragma once

#include "cli/arguments.hpp"

namespace zrqsm_tool {

// Exit status: 0 when every region is at rest, in use by running processes or recovered; 1 when
// anything was refused or a step could not be carried out.
int run_recover(const Arguments& arguments);

}  // namespace zrqsm_tool
