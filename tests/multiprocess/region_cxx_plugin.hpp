// A shared object built with -fvisibility=hidden that makes a zrqsm error code, as a plugin of a
// program would.
#pragma once

#include <system_error>

namespace zrqsm_test {

__attribute__((visibility("default"))) std::error_code hidden_plugin_timed_out();

}  // namespace zrqsm_test
