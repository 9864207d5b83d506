// A copy of a region's lock profile, as the library's processes left it (docs/profile.md). The
// profile is written without a lock, so every number here is as read: none is trusted until
// judge/profile_summary has checked it.
#pragma once

#include "ipc/profile_layout.hpp"
#include "vocabulary/region.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zrqsm_tool {

enum class Role { reader, writer };

struct ProfileTiming {
  std::uint64_t count = 0;
  std::uint64_t totalNs = 0;
  std::uint64_t maxNs = 0;
  std::array<std::uint64_t, zrqsm::profile::kBuckets> buckets{};
};

struct ProfileRow {
  std::string name;    // as stored: up to its first NUL; any bytes
  bool other = false;  // the row of every caller without one of its own
  Role role = Role::reader;
  std::uint64_t locks = 0;
  std::uint64_t refused = 0;
  std::uint64_t timedOut = 0;
  ProfileTiming wait;
  ProfileTiming hold;
};

struct ProfileState {
  Region region{};
  bool found = false;            // a segment lies under the profile's key
  std::string distrust;          // why it is not the library's table; empty when it is
  std::vector<ProfileRow> rows;  // the named rows and the other rows, in the table's order
  std::uint32_t resets = 0;
  std::string error;  // what could not be read, and why
};

// Rows of a copy of the table: rows in a state or role the library never writes are left out.
std::vector<ProfileRow> profile_rows(const zrqsm::profile::Table& table);

// Reads the profile beside `region`, attached read-only.
ProfileState read_profile(const Region& region);

}  // namespace zrqsm_tool
