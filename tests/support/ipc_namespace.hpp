// A private IPC namespace for a test or benchmark program: its semaphore sets and segments are
// invisible to the host and to other programs, so a region in use on the machine is never touched.
#pragma once

namespace zrqsm_test {

// unshare(CLONE_NEWIPC); without the right to do so, inside a new user namespace.
bool enter_private_ipc_namespace();

}  // namespace zrqsm_test
