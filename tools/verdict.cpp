#include "verdict.hpp"

#include "ipc/record_table.hpp"

#include <algorithm>
#include <cstring>

namespace zrqsm_tool {
namespace {

constexpr int kRoom = SEMA_NO_ACCESSING;

std::string name_of(int semaphore) { return kSemaphoreNames[semaphore]; }

std::string pid_text(const ProcessRef& process) {
  if (process.pid <= 0) {
    return "no recorded process";
  }
  return "pid " + std::to_string(process.pid) + " (" + liveness_name(process.liveness) + ")";
}

std::string count_text(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string waiters_text(const SemaphoreState& semaphore) {
  if (semaphore.waiters == 0) {
    return "";
  }
  return std::string(" ")
      .append(count_text(semaphore.waiters, "process waits", "processes wait"))
      .append(" for it.");
}

// The callers whose trace shows `semaphore`, as " The trace shows it at writer "a", ...".
std::string trace_text(const std::vector<TracedCaller>& callers, int semaphore) {
  std::string names;
  for (const TracedCaller& caller : callers) {
    const bool shows =
        std::any_of(caller.semaphores.begin(), caller.semaphores.end(),
                    [&](const TracedSemaphore& s) { return s.semaphore == semaphore; });
    if (shows) {
      names += (names.empty() ? "" : ", ") + std::string(caller.writer ? "writer" : "reader") +
               " \"" + caller.name + "\"";
    }
  }
  return names.empty() ? "" : " The trace shows it at " + names + ".";
}

// Nothing short of removing both objects frees a semaphore that nobody will give back; the next
// registration then makes the region afresh.
std::string recovery_text(const RegionState& region) {
  std::string command = "ipcrm";
  if (region.set) {
    command += " -s " + std::to_string(region.set->id);
  }
  if (region.segment) {
    command += " -m " + std::to_string(region.segment->id);
  }
  return " To recover, stop every program that uses the region, then: " + command + ".";
}

class Assessment {
 public:
  explicit Assessment(const RegionState& region) : region_(region) {
    if (region.management) {
      callers_ = traced_callers(*region.management);
    }
  }

  Verdict run() {
    if (region_.absent()) {
      return {RegionVerdict::Absent,
              {{Severity::Note, -1, 0,
                "Neither the semaphore set nor the segment exists; the first registration "
                "creates them."}}};
    }
    for (const std::string& error : region_.errors) {
      add(Severity::Broken, -1, 0, "Could not read the region: " + error + ".");
    }
    check_objects();
    if (region_.set) {
      for (int i = 0; i < kSemaphoreCount; ++i) {
        check_semaphore(i);
      }
      check_counters();
    }
    return verdict();
  }

 private:
  void add(Severity severity, int semaphore, pid_t pid, std::string text) {
    findings_.push_back({severity, semaphore, pid, std::move(text)});
  }

  [[nodiscard]] bool readers_hold_room() const {
    const auto& area = region_.management;
    return area && area->readerCount > 0 && area->writerActive == 0;
  }

  void check_objects() {
    if (region_.set && !region_.segment) {
      add(Severity::Note, -1, 0,
          "No segment: no process has the region registered (the semaphore set is never "
          "removed).");
    }
    if (region_.segment && !region_.set && region_.errors.empty()) {
      add(Severity::Broken, -1, 0,
          "The segment exists without its semaphore set: the set was removed from outside, and "
          "every lock call fails.");
    }
    if (region_.segment && region_.segment->attachments == 0) {
      add(Severity::Note, -1, 0,
          "No process is attached; the segment and its lock state stay for the next "
          "registration.");
    }
  }

  void check_semaphore(int i) {
    const SemaphoreState& s = region_.set->semaphores[i];
    if (s.value > 1) {
      add(Severity::Broken, i, 0,
          name_of(i) + " is at " + std::to_string(s.value) +
              ", above 1: it was given back more often than taken and no longer keeps processes "
              "apart.");
      return;
    }
    if (s.value == 1) {
      return;
    }
    if (i == kRoom && readers_hold_room()) {
      room_held_by_readers(s);
    } else if (s.last.liveness == Liveness::Gone) {
      add(Severity::Stuck, i, s.last.pid,
          name_of(i) + " is taken, and " + pid_text(s.last) +
              ", the last process that operated on it, no longer runs: it ended holding it, and "
              "since the semaphores are used without undo nobody gives it back." +
              waiters_text(s) + trace_text(callers_, i) + recovery_text(region_));
    } else if (i == kRoom && region_.management && region_.management->writerActive == 0) {
      add(Severity::Stuck, i, s.last.pid,
          name_of(i) + " is taken, but no reader is counted in and no writer is active; " +
              pid_text(s.last) +
              " took it last. A lock call between two steps shows this for a moment; if it "
              "stays, the room lock is lost." +
              waiters_text(s) + trace_text(callers_, i) + recovery_text(region_));
    } else {
      const std::string holder = i == kRoom && region_.management ? "the active writer, " : "";
      add(Severity::Busy, i, s.last.pid,
          name_of(i) + " is held by " + holder + pid_text(s.last) + "." + waiters_text(s) +
              trace_text(callers_, i));
    }
  }

  // The first reader took the room for all readers and may have left since, so the pid that took
  // it need not run while readers are still inside.
  void room_held_by_readers(const SemaphoreState& s) {
    const unsigned readers = region_.management->readerCount;
    std::string text = name_of(kRoom) + " is held for " +
                       count_text(static_cast<int>(readers), "reader", "readers") + "; " +
                       pid_text(s.last) + " took it for them.";
    if (dead_reader_may_be_the_only_one_inside(s)) {
      text +=
          " It no longer runs, and it was also the last process to count a reader in or out: "
          "unless the reader counted in is another one, it ended holding its read lock, and since "
          "the semaphores are used without undo nobody gives it back. If readerCount stays at 1 "
          "while no reader runs, the lock is stuck.";
    } else if (s.last.liveness == Liveness::Gone) {
      text +=
          " That is fine while other readers are inside; if readerCount never falls, a reader "
          "ended inside the lock.";
    }
    text += waiters_text(s) + trace_text(callers_, kRoom);
    if (dead_reader_may_be_the_only_one_inside(s)) {
      text += recovery_text(region_);
    }
    add(Severity::Busy, kRoom, s.last.pid, text);
  }

  // The first reader counts itself in under the counter mutex, then takes the room. If it is also
  // the last process that touched the counters and one reader is counted in, that reader is most
  // likely it; but the same picture shows when it left after a later reader came in, so this is
  // a warning, not a verdict of its own.
  [[nodiscard]] bool dead_reader_may_be_the_only_one_inside(const SemaphoreState& room) const {
    const SemaphoreState& counters = region_.set->semaphores[SEMA_COUNTER_MUTEX];
    return room.last.liveness == Liveness::Gone && region_.management->readerCount == 1 &&
           counters.last.pid == room.last.pid;
  }

  // Counters against the room lock, in states that no lock step passes through.
  void check_counters() {
    if (!region_.management) {
      return;
    }
    const auto& area = *region_.management;
    const auto& sems = region_.set->semaphores;
    if (area.writerActive != 0 && sems[kRoom].value != 0) {
      add(Severity::Broken, kRoom, 0,
          "A writer is marked active, but " + name_of(kRoom) +
              " is free: readers can enter "
              "while it writes.");
    }
    // A first reader counts itself in and takes the room while it holds the turnstile.
    if (area.readerCount > 0 && sems[kRoom].value != 0 && sems[SEMA_NO_WAITING].value != 0) {
      add(Severity::Broken, kRoom, 0,
          count_text(static_cast<int>(area.readerCount), "reader is", "readers are") +
              " counted in, but " + name_of(kRoom) +
              " is free: a writer can enter while they read.");
    }
  }

  // The worst finding decides, and comes first.
  [[nodiscard]] Verdict verdict() const {
    Verdict v{RegionVerdict::Ok, findings_};
    // A stable insertion sort: the findings are few, and std::stable_sort's temporary buffer
    // (get_temporary_buffer) is deprecated in libstdc++ 12, which clang 19 flags.
    const auto worse = [](const Finding& a, const Finding& b) { return a.severity > b.severity; };
    for (auto it = v.findings.begin(); it != v.findings.end(); ++it) {
      std::rotate(std::upper_bound(v.findings.begin(), it, *it, worse), it, it + 1);
    }
    static constexpr RegionVerdict kBySeverity[] = {RegionVerdict::Ok, RegionVerdict::Busy,
                                                    RegionVerdict::Stuck, RegionVerdict::Broken};
    if (!v.findings.empty()) {
      v.state = kBySeverity[static_cast<int>(v.findings.front().severity)];
    }
    return v;
  }

  const RegionState& region_;
  std::vector<TracedCaller> callers_;
  std::vector<Finding> findings_;
};

void add_traced(std::vector<TracedCaller>& callers, bool writer,
                const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table, int count) {
  int number = 0;
  for (const LIB_SHARED_MEM_IFACE_DEBUG_INFO& record : zrqsm::used_records(table, count)) {
    TracedCaller caller{
        writer,
        ++number,
        std::string(record.callerName, strnlen(record.callerName, sizeof record.callerName)),
        {}};
    for (int depth = 0; depth < 4; ++depth) {
      const int semaphore = record.semas[depth];
      if (semaphore < kSemaphoreCount) {
        caller.semaphores.push_back({depth, semaphore});
      }
    }
    if (!caller.semaphores.empty()) {
      callers.push_back(std::move(caller));
    }
  }
}

}  // namespace

std::vector<TracedCaller> traced_callers(const LIB_SHARED_MEM_IFACE_MANAGMENT& area) {
  std::vector<TracedCaller> callers;
  add_traced(callers, true, area.writerInfos, LIB_SHARED_MEM_IFACE_WRITER_INFOS);
  add_traced(callers, false, area.readerInfos, LIB_SHARED_MEM_IFACE_READER_INFOS);
  return callers;
}

Verdict assess(const RegionState& region) { return Assessment(region).run(); }

const char* verdict_name(RegionVerdict verdict) {
  switch (verdict) {
    case RegionVerdict::Absent:
      return "absent";
    case RegionVerdict::Ok:
      return "ok";
    case RegionVerdict::Busy:
      return "busy";
    case RegionVerdict::Stuck:
      return "stuck";
    case RegionVerdict::Broken:
      return "broken";
  }
  return "?";
}

const char* severity_name(Severity severity) {
  switch (severity) {
    case Severity::Note:
      return "note";
    case Severity::Busy:
      return "busy";
    case Severity::Stuck:
      return "stuck";
    case Severity::Broken:
      return "broken";
  }
  return "?";
}

const char* liveness_name(Liveness liveness) {
  switch (liveness) {
    case Liveness::None:
      return "none";
    case Liveness::Running:
      return "running";
    case Liveness::Gone:
      return "gone";
  }
  return "?";
}

bool needs_attention(RegionVerdict verdict) {
  return verdict == RegionVerdict::Stuck || verdict == RegionVerdict::Broken;
}

}  // namespace zrqsm_tool
