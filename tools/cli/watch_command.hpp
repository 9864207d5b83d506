// `zrqsm watch`: stays running and gives back what a process held the moment it dies, as
// `zrqsm recover` would, so that waiting processes go on with nobody running a command.
#pragma once

#include "cli/arguments.hpp"

namespace zrqsm_tool {

// Runs until SIGTERM or SIGINT (status 0); SIGHUP looks at the regions again. Status 1 when no
// region asked for can be watched at all, before it starts.
int run_watch(const Arguments& arguments);

}  // namespace zrqsm_tool
