/*
 * Converts the library's timed_out enumerator to a std::error_code inside the plugin.
 */
#include "region_cxx_plugin.hpp"

#include <zrqsm.hpp>

namespace zrqsm_test {

std::error_code hidden_plugin_timed_out() { return zrqsm::errc::timed_out; }

}  // namespace zrqsm_test
