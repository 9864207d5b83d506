// Every test program runs in an IPC namespace of its own: its semaphore sets and segments are
// invisible to the host and to other test programs, so tests run in parallel and a region in use
// on the machine is never touched.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!zrqsm_test::enter_private_ipc_namespace()) {
    std::fprintf(stderr,
                 "FATAL: no private IPC namespace (unshare CLONE_NEWIPC, also with a user "
                 "namespace, was refused); the tests will not touch the host's IPC objects.\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
