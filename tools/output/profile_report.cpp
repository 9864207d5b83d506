/*
 * Presents a region's lock profile as a table or as JSON, and a short list of top holders in both
 * forms. Each form of the profile first asks missing_text whether there is a profile at all, and
 * its reason then takes the table's place or goes into the JSON. Callers are shown in the order
 * given; nothing here sorts them. Text output rounds durations and escapes names, while the JSON
 * keeps whole nanoseconds and the names as they are.
 */
#include "output/profile_report.hpp"

#include "output/shown_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace zrqsm_tool {
namespace {

std::string region_heading(const Region& region) {
  return "Region " + std::to_string(region.number) + " (" + std::to_string(region.id) + ")";
}

// What stands instead of the table when there is none; empty when there is one.
std::string missing_text(const ProfileState& state) {
  // The first reason that applies wins: a read error hides the other two, and distrust matters
  // only for a profile that was found.
  if (!state.error.empty()) {
    return "the lock profile could not be read: " + state.error;
  }
  if (!state.found) {
    return "no lock profile (no region, or one made by a library without it)";
  }
  if (!state.distrust.empty()) {
    return "the segment under the lock profile's key is not one: " + state.distrust;
  }
  return {};
}

// The order must match cells(), whose array takes its size from this one. A cell without a heading
// does not compile, but a heading without a cell does and leaves an empty last column.
constexpr std::array<const char*, 13> kColumns = {
    "CALLER",     "ROLE",     "LOCKS",    "HOLD total", "HOLD p50", "HOLD p99", "HOLD max",
    "WAIT total", "WAIT p50", "WAIT p99", "WAIT max",   "REFUSED",  "TIMED OUT"};

std::array<std::string, kColumns.size()> cells(const CallerProfile& c) {
  return {caller_text(c) + (c.torn ? " (torn)" : ""),
          role_name(c.role),
          std::to_string(c.locks),
          duration_text(c.hold.totalNs),
          duration_text(c.hold.p50Ns),
          duration_text(c.hold.p99Ns),
          duration_text(c.hold.maxNs),
          duration_text(c.wait.totalNs),
          duration_text(c.wait.p50Ns),
          duration_text(c.wait.p99Ns),
          duration_text(c.wait.maxNs),
          std::to_string(c.refused),
          std::to_string(c.timedOut)};
}

Json timing_json(const TimingSummary& t) {
  return {{"count", t.count},
          {"total_ns", t.totalNs},
          {"max_ns", t.maxNs},
          {"p50_ns", t.p50Ns},
          {"p99_ns", t.p99Ns}};
}

// The entry for all other callers has a null name, so it cannot be confused with a caller really
// named "(other callers)".
Json callers_json(const std::vector<CallerProfile>& callers) {
  Json list = Json::array();
  for (const CallerProfile& c : callers) {
    list.push_back({{"name", c.other ? Json(nullptr) : Json(c.name)},
                    {"role", role_name(c.role)},
                    {"locks", c.locks},
                    {"wait", timing_json(c.wait)},
                    {"hold", timing_json(c.hold)},
                    {"refused", c.refused},
                    {"timed_out", c.timedOut},
                    {"torn", c.torn}});
  }
  return list;
}

}  // namespace

std::string table_text(const std::vector<std::vector<std::string>>& rows, std::size_t leftColumns) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; widths grows to the longest and never shrinks. Widths count
    // bytes, which equals columns on screen only for ASCII cells.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string text;
  for (const auto& row : rows) {
    // This space and the one before each cell make the indent of two. With one left column, the
    // rows "a", "5" and "bc", "10" become "  a   5" and "  bc 10".
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Appended piece by piece: gcc 12 misreads `" " + std::string&&` as an overlapping copy.
      const std::string pad(widths[i] - row[i].size(), ' ');
      line += ' ';
      if (i < leftColumns) {
        line += row[i];
        line += pad;
      } else {
        line += pad;
        line += row[i];
      }
    }
    // Padding after a left-aligned last cell, or empty cells, would otherwise leave spaces at the
    // end.
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    text += line + "\n";
  }
  return text;
}

std::string duration_text(std::uint64_t ns) {
  static constexpr std::array<const char*, 4> kUnits = {"ns", "us", "ms", "s"};
  if (ns < 1000) {
    return std::to_string(ns) + " ns";
  }
  auto value = static_cast<double>(ns);
  std::size_t unit = 0;
  // The limit is 999.5 because that already rounds to 1000: 999500 ns becomes "1.00 ms", not "1000
  // us". Seconds are the last unit, so longer times stay in seconds.
  while (value >= 999.5 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // The limits lie just below 10 and 100 for the same reason: 9996 ns has one decimal and gives
  // "10.0 us", where two would give "10.00 us".
  const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, kUnits[unit]);
  return text;
}

const char* role_name(Role role) { return role == Role::reader ? "reader" : "writer"; }

std::string caller_text(const CallerProfile& caller) {
  return caller.other ? "(other callers)" : shown(caller.name);
}

std::string profile_text(const ProfileState& state, const std::vector<CallerProfile>& callers) {
  const std::string heading = region_heading(state.region);
  if (const std::string missing = missing_text(state); !missing.empty()) {
    return heading + ": " + missing + "\n";
  }
  if (callers.empty()) {
    return heading + ": no lock taken since the profile began or was reset\n";
  }
  // The headings are an ordinary first row, so they count towards the column widths too.
  std::vector<std::vector<std::string>> rows = {{kColumns.begin(), kColumns.end()}};
  for (const CallerProfile& caller : callers) {
    const auto row = cells(caller);
    rows.emplace_back(row.begin(), row.end());
  }
  return heading + ": lock profile, by total hold time\n" + table_text(rows, 2);
}

Json profile_json(const ProfileState& state, const std::vector<CallerProfile>& callers) {
  Json region = {{"region", state.region.number}, {"id", state.region.id}};
  const std::string missing = missing_text(state);
  // "found" marks a readable profile; any other text is the reason there is none. The resets and
  // callers are written in both cases.
  region["profile"] = missing.empty() ? Json("found") : Json(missing);
  region["resets"] = state.resets;
  region["callers"] = callers_json(callers);
  return region;
}

Json top_holders_json(const ProfileState& state, const std::vector<CallerProfile>& top) {
  return missing_text(state).empty() ? callers_json(top) : Json(nullptr);
}

std::string top_holders_text(const std::vector<CallerProfile>& top) {
  std::string text;
  for (const CallerProfile& c : top) {
    // Only the first line carries the label; later ones start with blanks of the same width, so
    // the names line up.
    text += (text.empty() ? "  top holders: " : "               ") + caller_text(c) + " (" +
            role_name(c.role) + "): " + std::to_string(c.hold.count) + " holds, " +
            duration_text(c.hold.totalNs) + " in all, p99 " + duration_text(c.hold.p99Ns) +
            (c.torn ? " (torn)" : "") + "\n";
  }
  return text;
}

}  // namespace zrqsm_tool
