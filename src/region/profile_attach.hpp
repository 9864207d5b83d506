// A handle's mapping of its region's lock profile (ipc/profile_layout.hpp). The profile's segment
// lives as long as the region's: it is made by the registration that makes the region's segment
// or set and removed by the unregistration that removes the segment, so it outlasts every
// process's registration in between and is reset only on request (zrqsm profile --reset). Both
// calls run under the region's SEMA_LIB_MGR, beside join_companion and leave_companion.
#pragma once

#include "ipc/layout.hpp"

namespace zrqsm {

// Maps the profile for the handle. `regionMadeNow`: whatever lies under the profile's key belongs
// to no region and is replaced. A profile that is not the table this library writes, or not made
// by the region's maker with the region's permission bits, is left alone, and the handle records
// nothing.
void join_profile(const Handle& handle, bool regionMadeNow);

// Unmaps it; `regionRemoved`: the region's segment was just removed, and the profile goes too.
void leave_profile(const Handle& handle, bool regionRemoved);

}  // namespace zrqsm
