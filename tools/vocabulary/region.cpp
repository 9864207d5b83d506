#include "vocabulary/region.hpp"

#include <string>

#ifndef ZRQSM_KEY_PATH
#error "ZRQSM_KEY_PATH must be the key path the library was built with"
#endif

namespace zrqsm_tool {

std::optional<Region> region_named(std::string_view word) {
  for (const Region& region : kRegions) {
    if (word == std::to_string(region.number) || word == std::to_string(region.id)) {
      return region;
    }
  }
  return std::nullopt;
}

const char* key_path() { return ZRQSM_KEY_PATH; }

}  // namespace zrqsm_tool
