// A test whose own process has registered a fresh region for the length of the test, with the
// library's error log in a memory stream.
#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace zrqsm_test {

class RegisteredRegionTest : public testing::Test {
 protected:
  void SetUp() override {
    handle_ = zrq_shared_memory_interface_register(kRegion, 64);
    ASSERT_NE(handle_, nullptr) << log_.text();
    ASSERT_EQ(handle_->created, 1);
  }
  void TearDown() override { zrq_shared_memory_interface_unregister(handle_); }

  [[nodiscard]] LIB_SHARED_MEM_IFACE_MANAGMENT& area() const { return *handle_->pManagment; }

  CapturedLog log_;
  LIB_SHARED_MEM_IFACE_HANDLE* handle_ = nullptr;
};

}  // namespace zrqsm_test
