// A process's part in the companion records of the regions it registered: making, checking and
// removing the record's objects, and the slot that accounts for the process's locks
// (docs/companion-record.md). Every call here runs under the region's SEMA_LIB_MGR.
#pragma once

#include "ipc/layout.hpp"

namespace zrqsm {

// Makes the handle one of this process's registrations, with a slot in the region's record when
// the record can be trusted and has a free slot. `regionMadeNow`: this registration made the
// region's segment or its set, so whatever lies under the companion key is bound to nothing and
// is replaced. false only when the process has no room left for one more registration.
bool join_companion(Handle& handle, bool regionMadeNow);

// Whether this process registered the handle (a forked child's copy is not its own).
bool is_own_registration(const Handle& handle);

// Ends the handle's part, after its read locks are given back. The process's slot is given up
// with its last handle on the region, unless the record still shows it holding a lock (a write
// lock that unregistration does not give back), in which case it stays until the process ends.
// `regionRemoved`: the region's segment was just removed, and the record goes with it.
void leave_companion(Handle& handle, bool regionRemoved);

}  // namespace zrqsm
