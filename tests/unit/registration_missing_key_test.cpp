// Registration with a library whose key file does not exist: every registration fails at the
// key step, before a semaphore set or segment is made.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zrqsm_test;

#ifndef ZRQSM_MISSING_KEY_PATH
#error "ZRQSM_MISSING_KEY_PATH must name the key file this library variant was built with"
#endif

TEST(RegistrationMissingKey, FailsAtTheKeyWithTheFileNamedAndRcMinus1) {
  const std::string expected = std::string(kTag) +
                               "Generating a SYS-V key for semget with " ZRQSM_MISSING_KEY_PATH
                               " failed!: No such file or directory!\n" +
                               kTag + "zrq_shared_memory_interface_init failed: rc=-1\n";
  CapturedLog log;
  // Nothing is kept from a failed attempt: the next one fails the same way.
  std::string expectedSoFar;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    expectedSoFar += expected;
    EXPECT_EQ(zrq_shared_memory_interface_register(kRegion, 4096), nullptr);
    EXPECT_EQ(log.text(), expectedSoFar);
    EXPECT_EQ(ipc_object_count(), 0);
  }
}
