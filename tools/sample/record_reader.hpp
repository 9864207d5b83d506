// Reading the library's companion record beside a region: used only when it is the record the
// region's creator made for that very region, as the library itself checks it.
#pragma once

#include "sample/region_sample.hpp"

#include <optional>

namespace zrqsm_tool {

// The record beside `state`'s segment (`state.segment` must be read). None when nothing lies
// under the record's key.
std::optional<RecordState> read_record(const RegionState& state);

}  // namespace zrqsm_tool
