/*
 * Lays out the whole screen as one string from a frame sampled beforehand. The header line is
 * followed by the lock's counters and semaphore waiters, then by the processes holding it, then by
 * the callers. The holder part adds no line when it has nothing to show, so a missing record
 * leaves no gap. Without callers, the profile's own text takes the table's place.
 */
#include "output/top_view.hpp"

#include "output/profile_report.hpp"

#include <cstdio>

namespace zrqsm_tool {
namespace {

std::string holders_line(const RegionState& region) {
  if (!region.set || !region.management) {
    return "  no region (or it could not be read)\n";
  }
  // The counts come from the management area and the waiters from the semaphore set, which is why
  // one without the other counts as no region.
  const LIB_SHARED_MEM_IFACE_MANAGMENT& area = *region.management;
  std::string text = "  holding: " + std::to_string(area.readerCount) + " readers, " +
                     (area.writerActive != 0 ? "a writer" : "no writer") + "; waiting:";
  for (int i = 0; i < kSemaphoreCount; ++i) {
    text += std::string(i == 0 ? " " : ", ") + kSemaphoreNames[static_cast<std::size_t>(i)] + " " +
            std::to_string(region.set->semaphores[static_cast<std::size_t>(i)].waiters);
  }
  return text + "\n";
}

// The processes the library's record shows holding the lock, or "" without a record.
std::string holder_processes(const RegionState& region) {
  if (!region.record || !region.record->trusted()) {
    return {};
  }
  std::string text;
  for (const RecordSlot& slot : region.record->slots) {
    if (slot.readLocks == 0 && slot.writeLocks == 0) {
      continue;
    }
    // A write lock hides the slot's read locks. Pid 41 with one read lock and an ended pid 52 with
    // two give "  held by: pid 41 1 read lock, pid 52 (ended) 2 read locks".
    text += std::string(text.empty() ? "  held by: " : ", ") + "pid " + std::to_string(slot.pid) +
            (slot.alive ? "" : " (ended)") + " " +
            (slot.writeLocks != 0 ? "writing"
                                  : std::to_string(slot.readLocks) + " read lock" +
                                        (slot.readLocks == 1 ? "" : "s"));
  }
  return text.empty() ? text : text + "\n";
}

std::string rate_text(double rate) {
  // A negative rate means none is known, which differs from 0, shown as "0".
  if (rate < 0) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", rate);
  return text;
}

}  // namespace

std::string top_screen(const TopFrame& frame) {
  const RegionState& region = *frame.region;
  std::string text = "zrqsm top: region " + std::to_string(region.region.number) + " (" +
                     std::to_string(region.region.id) + "), redrawn each second; q quits\n" +
                     holders_line(region) + holder_processes(region) + "\n";
  if (frame.callers.empty()) {
    // The profile pointer is followed only here, while the region pointer must be set for any
    // frame.
    return text + profile_text(*frame.profile, frame.callers);
  }
  std::vector<std::vector<std::string>> rows = {{"CALLER", "ROLE", "LOCKS/s", "LOCKS", "HOLD total",
                                                 "HOLD p99", "WAIT total", "WAIT p99", "REFUSED",
                                                 "TIMED OUT"}};
  for (std::size_t i = 0; i < frame.callers.size(); ++i) {
    const CallerProfile& c = frame.callers[i];
    // Rates pair with callers by index; a caller past the end of the rates gets -1 and so shows
    // "-".
    rows.push_back(
        {caller_text(c) + (c.torn ? " (torn)" : ""), role_name(c.role),
         rate_text(i < frame.rates.size() ? frame.rates[i] : -1), std::to_string(c.locks),
         duration_text(c.hold.totalNs), duration_text(c.hold.p99Ns), duration_text(c.wait.totalNs),
         duration_text(c.wait.p99Ns), std::to_string(c.refused), std::to_string(c.timedOut)});
  }
  return text + table_text(rows, 2);
}

}  // namespace zrqsm_tool
