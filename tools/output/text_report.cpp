/*
 * Writes one region's report to a stream, from the objects found, through the dump, semaphore
 * table and trace, to the verdict. Parts whose data is absent are skipped or replaced by a line
 * that says so. Names from the shared area pass through shown() on the way, in the dump by way of
 * the spans that mark them.
 */
#include "output/text_report.hpp"

#include "output/finding_text.hpp"
#include "output/shown_text.hpp"

#include <string>

namespace zrqsm_tool {
namespace {

std::string process_text(const ProcessRef& process) {
  if (!process.recorded) {
    return "-";
  }
  // The pid is left out here, although one was recorded.
  if (process.state == ProcessState::not_visible) {
    return "? (not visible)";
  }
  return std::to_string(process.pid) + " (" + process_state_name(process.state) + ")";
}

std::string ownership_text(const Ownership& o) {
  return "owner uid " + std::to_string(o.uid) + " gid " + std::to_string(o.gid) + ", made by uid " +
         std::to_string(o.creatorUid) + ", mode " + mode_text(o.mode);
}

void write_objects(FILE* out, const RegionState& region) {
  if (region.set) {
    std::fprintf(out, "  semaphore set: id %d, %s\n", region.set->id,
                 ownership_text(region.set->ownership).c_str());
  } else {
    std::fprintf(out, "  semaphore set: none\n");
  }
  if (region.segment) {
    const SegmentState& s = *region.segment;
    std::fprintf(out,
                 "  segment: id %d, %zu bytes, %lu attached, created by pid %s, "
                 "last attached or detached by pid %s, %s\n",
                 s.id, s.size, s.attachments, process_text(s.creator).c_str(),
                 process_text(s.lastAttach).c_str(), ownership_text(s.ownership).c_str());
  } else {
    std::fprintf(out, "  segment: none\n");
  }
  // Errors are listed whether or not the objects above were found, so a "none" can be read
  // together with them.
  for (const std::string& error : region.errors) {
    std::fprintf(out, "  error: %s\n", error.c_str());
  }
}

// The dump with every caller name in it escaped for a terminal.
std::string shown_dump(const RegionState& region) {
  std::string text;
  std::size_t at = 0;
  // Only the names are escaped, as shown() would also turn the dump's own line breaks into "\n".
  // For a span at 4 of length 3, bytes 0 to 3 are copied, 4 to 6 escaped, and copying resumes at
  // 7. The spans must be in ascending order, must not overlap and must lie within the dump, or the
  // subtraction and the substr go wrong.
  for (const TextSpan& name : region.foreignText) {
    text.append(region.dump, at, name.at - at);
    text += shown(std::string_view(region.dump).substr(name.at, name.length));
    at = name.at + name.length;
  }
  return text.append(region.dump, at);
}

void write_dump(FILE* out, const RegionState& region) {
  if (region.dump.empty()) {
    return;
  }
  // A dump can exist without a segment; the heading then says that it holds semaphore values only.
  std::fprintf(out, "\n  %s:\n", region.segment ? "Dump" : "Semaphore values (no segment)");
  std::fputs(shown_dump(region).c_str(), out);
}

void write_semaphores(FILE* out, const SemaphoreSetState& set) {
  // The column widths here and in the loop's format must stay equal for the table to line up.
  std::fprintf(out, "  %-20s %5s %7s  %s\n", "semaphore", "value", "waiting", "last pid");
  for (int i = 0; i < kSemaphoreCount; ++i) {
    const SemaphoreState& s = set.semaphores[i];
    std::fprintf(out, "  %-20s %5u %7d  %s\n", kSemaphoreNames[i], s.value, s.waiters,
                 process_text(s.last).c_str());
  }
}

void write_trace(FILE* out, const LIB_SHARED_MEM_IFACE_MANAGMENT& area) {
  const std::vector<TracedCaller> callers = traced_callers(area);
  if (callers.empty()) {
    std::fprintf(out, "  no caller waits for or holds a semaphore in the trace\n");
    return;
  }
  std::fprintf(out, "  callers that wait for or hold a semaphore in the trace:\n");
  for (const TracedCaller& caller : callers) {
    std::fprintf(out, "    %s %d \"%s\":", caller.writer ? "writer" : "reader", caller.number,
                 shown(caller.name).c_str());
    // One caller can have several semaphores; they all go on its line, which the newline after the
    // loop ends.
    for (const TracedSemaphore& s : caller.semaphores) {
      std::fprintf(out, " %s (depth %d)", kSemaphoreNames[s.semaphore], s.depth);
    }
    std::fprintf(out, "\n");
  }
}

void write_verdict(FILE* out, const Verdict& verdict) {
  std::fprintf(out, "  verdict: %s\n", verdict_name(verdict.state));
  for (const Finding& finding : verdict.findings) {
    std::fprintf(out, "    %s: %s\n", severity_name(finding.severity),
                 finding_text(finding).c_str());
  }
}

}  // namespace

void write_text_report(FILE* out, const RegionState& region, const Verdict& verdict) {
  // The verdict's state stands in the heading and again at the end, where the findings follow it.
  std::fprintf(out, "Region %d (%d), key 0x%08x: %s\n", region.region.number, region.region.id,
               static_cast<unsigned>(region.key), verdict_name(verdict.state));
  write_objects(out, region);
  write_dump(out, region);  // ends in an empty line
  if (region.set) {
    write_semaphores(out, *region.set);
  }
  if (region.management) {
    write_trace(out, *region.management);
  }
  write_verdict(out, verdict);
}

}  // namespace zrqsm_tool
