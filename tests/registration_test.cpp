// Registration: creating and finding a region's objects, the handle, and every refusal.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace zrqsm_test;

TEST(Registration, FirstRegistrationCreatesTheRegionWithAllSemaphoresAtOne) {
  CapturedLog log;
  LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 4096);
  ASSERT_NE(handle, nullptr) << log.text();
  EXPECT_EQ(handle->created, 1);
  // The payload starts right behind the 1344-byte management area, so a request for 4096 bytes
  // makes a segment of 5440.
  EXPECT_EQ(static_cast<unsigned char*>(handle->pData),
            reinterpret_cast<unsigned char*>(handle->pManagment) + 1344);
  EXPECT_EQ(segment_size(handle->shmId), 4096U + 1344U);
  EXPECT_EQ(semaphore_values(handle->semId), (std::array<int, 5>{1, 1, 1, 1, 1}));
  zrq_shared_memory_interface_unregister(handle);
  // Read after unregistering, so a message logged by either call, registering or unregistering,
  // fails the test.
  EXPECT_EQ(log.text(), "");
}
