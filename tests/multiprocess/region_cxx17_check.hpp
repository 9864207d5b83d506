// What region_cxx17_check.cpp, built as C++17, offers the C++20 test of the same header.
#pragma once

namespace zrqsm {
class region;
}

namespace zrqsm_test {

// Writes `text` under a timed std::unique_lock, then reads it back under a std::shared_lock
// taken with try_to_lock. False if a lock was not had or the text does not fit.
bool write_under_cxx17_guards(zrqsm::region& region, const char* text);

// region.data() as C++17 code sees it.
void* cxx17_data(const zrqsm::region& region);

}  // namespace zrqsm_test
