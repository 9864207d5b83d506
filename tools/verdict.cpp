#include "verdict.hpp"

#include "ipc/record_table.hpp"
#include "recover_plan.hpp"
#include "shown_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#ifndef ZRQSM_IPC_MODE
#error "ZRQSM_IPC_MODE must be the mode the library makes its objects with"
#endif

namespace zrqsm_tool {
namespace {

constexpr int kRoom = SEMA_NO_ACCESSING;
constexpr unsigned kBuildMode = ZRQSM_IPC_MODE;
// A creator sets the values of its new set in its next system call; a set that is still not set
// up after this long never will be. The kernel keeps the set's time in whole seconds, so an age
// of 2 means that at least one full second has passed.
constexpr std::time_t kSetUpSeconds = 2;

std::string name_of(int semaphore) { return kSemaphoreNames[semaphore]; }

std::string pid_text(const ProcessRef& process) {
  if (!process.recorded) {
    return "no recorded process";
  }
  if (process.state == ProcessState::not_visible) {
    return "a process that this pid namespace cannot see";
  }
  return "pid " + std::to_string(process.pid) + " (" + process_state_name(process.state) + ")";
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
               " \"" + shown(caller.name) + "\"";
    }
  }
  return names.empty() ? "" : " The trace shows it at " + names + ".";
}

// `zrqsm recover` gives back what dead processes hold where the facts prove it. Where it would
// refuse, nothing short of removing both objects frees a semaphore that nobody will give back;
// the next registration then makes the region afresh.
std::string recovery_text(const RegionState& region) {
  if (plan_recovery(region).outcome == Outcome::recover) {
    return " To recover: " + recover_command(region.region) + ".";
  }
  std::string command = "ipcrm";
  if (region.set) {
    command += " -s " + std::to_string(region.set->id);
  }
  if (region.segment) {
    command += " -m " + std::to_string(region.segment->id);
  }
  return " To recover, stop every program that uses the region, then: " + command + ".";
}

// The findings with the worst first, in their order otherwise; the worst decides the verdict.
Verdict worst_first(std::vector<Finding> findings) {
  Verdict v{RegionVerdict::Ok, std::move(findings)};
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
    check_ownership();
    if (region_.set && !region_.set->set_up()) {
      never_set_up();
    } else if (region_.set) {
      for (int i = 0; i < kSemaphoreCount; ++i) {
        check_semaphore(i);
      }
      check_counters();
    }
    if (!region_.consistent) {
      add(Severity::Note, -1, 0,
          "The semaphores moved at every look while the area was copied; the values and the "
          "area shown may be from different moments.");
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

  // Every process that holds a lock of the region is attached to its segment, so an active
  // writer or readers counted in while nothing is attached ended inside the lock.
  [[nodiscard]] bool held_by_nobody_attached() const {
    const auto& area = region_.management;
    return area && nobody_attached() && (area->writerActive != 0 || area->readerCount > 0);
  }

  // Only lock calls take the lock's semaphores, and only on a registered handle, whose process
  // is attached. (A segment removed from outside is no longer found by its key while processes
  // still use it, so a missing segment proves nothing.)
  [[nodiscard]] bool nobody_attached() const {
    return region_.segment && region_.segment->attachments == 0;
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
    if (region_.management && !region_.readUnderRegistrationLock) {
      add(Severity::Note, SEMA_LIB_MGR, 0,
          name_of(SEMA_LIB_MGR) +
              " could not be had for a moment, so the segment was read without it: an "
              "unregistration that counted the attachments just then found this tool attached "
              "and left the segment in place.");
    }
  }

  // The library makes both objects with one mode; another mode, or owners that differ between
  // set and segment, are signs that someone else made or changed them.
  void check_ownership() {
    const auto check_mode = [&](const char* object, const Ownership& o) {
      if (o.mode != kBuildMode) {
        add(Severity::Note, -1, 0,
            std::string(object) + " has mode " + mode_text(o.mode) + ", not " +
                mode_text(kBuildMode) + " as this build makes it: someone else may have made or " +
                "changed it (owner uid " + std::to_string(o.uid) + ", creator uid " +
                std::to_string(o.creatorUid) + ").");
      }
    };
    if (region_.set) {
      check_mode("The semaphore set", region_.set->ownership);
    }
    if (region_.segment) {
      check_mode("The segment", region_.segment->ownership);
    }
    if (region_.set && region_.segment) {
      const Ownership& a = region_.set->ownership;
      const Ownership& b = region_.segment->ownership;
      if (a.uid != b.uid || a.creatorUid != b.creatorUid) {
        add(Severity::Note, -1, 0,
            "The semaphore set belongs to uid " + std::to_string(a.uid) + " (made by uid " +
                std::to_string(a.creatorUid) + "), the segment to uid " + std::to_string(b.uid) +
                " (made by uid " + std::to_string(b.creatorUid) +
                "): programs of two users that share the region leave this, and so does "
                "someone else who made one of them.");
      }
    }
    for (const Ownership* o : {region_.set ? &region_.set->ownership : nullptr,
                               region_.segment ? &region_.segment->ownership : nullptr}) {
      if (o != nullptr && (o->mode & 0006U) != 0) {
        add(Severity::Note, -1, 0,
            "Mode " + mode_text(o->mode) +
                " lets every local user in: any of them can hold the region's locks or change "
                "its lock state and data.");
        break;
      }
    }
  }

  // The creator of the set ended between making it and setting its values: every registration
  // waits at SEMA_LIB_MGR, which is 0, for good.
  void never_set_up() {
    const SemaphoreSetState& set = *region_.set;
    const std::time_t age = std::max<std::time_t>(0, std::time(nullptr) - set.changed);
    const std::string creator = "Its creator, uid " + std::to_string(set.ownership.creatorUid) +
                                ", made it " + std::to_string(age) + " s ago";
    if (age < kSetUpSeconds) {
      add(Severity::Busy, SEMA_LIB_MGR, 0,
          "The semaphore set is not set up yet: all five semaphores are at 0. " + creator +
              "; a registration sets the values right after making the set.");
      return;
    }
    add(Severity::Stuck, SEMA_LIB_MGR, 0,
        "The semaphore set was never set up: all five semaphores are at 0 and no operation has "
        "ever completed on it. " +
            creator +
            " and ended before it set the values, so every registration of the region waits "
            "for good." +
            waiters_text(set.semaphores[SEMA_LIB_MGR]) + recovery());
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
    if (i == kRoom && held_by_nobody_attached()) {
      room_held_by_nobody_attached(s);
    } else if (i == kRoom && readers_hold_room()) {
      room_held_by_readers(s);
    } else if (s.last.state == ProcessState::dead) {
      add(Severity::Stuck, i, s.last.pid,
          name_of(i) + " is taken, and " + pid_text(s.last) +
              ", the last process that operated on it, no longer runs: it ended holding it, and "
              "since the semaphores are used without undo nobody gives it back." +
              waiters_text(s) + trace_text(callers_, i) + recovery());
    } else if (i != SEMA_LIB_MGR && nobody_attached()) {
      add(Severity::Stuck, i, s.last.pid,
          name_of(i) + " is taken, but no process is attached to the segment, so no lock call " +
              "can be under way: " + pid_text(s.last) +
              ", the last process that operated on it, ended holding it or is no peer of the " +
              "region, and nobody gives it back." + waiters_text(s) + trace_text(callers_, i) +
              recovery());
    } else if (s.last.state == ProcessState::not_visible) {
      add(Severity::Busy, i, 0,
          name_of(i) + " is taken by " + pid_text(s.last) +
              ": whether it still runs cannot be told from here; run zrqsm in the pid "
              "namespace of the region's programs." +
              waiters_text(s) + trace_text(callers_, i));
    } else if (i == kRoom && region_.management && region_.management->writerActive == 0) {
      room_held_for_nobody(s);
    } else {
      const std::string holder = i == kRoom && region_.management ? "the active writer, " : "";
      const std::string stopped =
          s.last.state == ProcessState::stopped
              ? " It is stopped, and gives nothing back until it is continued."
              : "";
      add(Severity::Busy, i, s.last.pid,
          name_of(i) + " is held by " + holder + pid_text(s.last) + "." + stopped +
              waiters_text(s) + trace_text(callers_, i));
    }
  }

  void room_held_by_nobody_attached(const SemaphoreState& s) {
    const auto& area = *region_.management;
    std::string text = name_of(kRoom);
    if (area.writerActive != 0) {
      text +=
          " is taken for a writer marked active, but no process is attached to the segment: "
          "the writer ended holding the write lock";
    } else {
      text += " is held for " +
              count_text(static_cast<int>(area.readerCount), "reader", "readers") +
              ", but no process is attached to the segment: no reader can still be inside, so "
              "a reader ended holding its read lock";
    }
    add(Severity::Stuck, kRoom, s.last.pid,
        text + ", and since the semaphores are used without undo nobody gives it back; " +
            pid_text(s.last) + " took it last." + waiters_text(s) + trace_text(callers_, kRoom) +
            recovery());
  }

  // Neither readers nor a writer are counted in the area, yet the room is taken. From a copy
  // taken while the semaphores stayed put, that is a lost room lock; from one taken while they
  // kept moving, the area may simply be from after the holder left.
  void room_held_for_nobody(const SemaphoreState& s) {
    const std::string text = name_of(kRoom) +
                             " is taken, but no reader is counted in and no writer is active; " +
                             pid_text(s.last) +
                             " took it last. A lock call between two steps shows this for a "
                             "moment; if it stays, the room lock is lost." +
                             waiters_text(s) + trace_text(callers_, kRoom);
    if (region_.consistent) {
      add(Severity::Stuck, kRoom, s.last.pid, text + recovery());
    } else {
      add(Severity::Busy, kRoom, s.last.pid, text);
    }
  }

  // The first reader took the room for all readers and may have left since, so the pid that took
  // it need not run while readers are still inside. Whether one of those counted in ended inside
  // cannot be told while processes are attached: the trace records are shared by name.
  void room_held_by_readers(const SemaphoreState& s) {
    const unsigned readers = region_.management->readerCount;
    std::string text = name_of(kRoom) + " is held for " +
                       count_text(static_cast<int>(readers), "reader", "readers") + "; " +
                       pid_text(s.last) + " took it for them.";
    if (s.last.state == ProcessState::dead) {
      text +=
          " That is fine while other readers are inside; if readerCount never falls, a reader "
          "ended inside the lock.";
    }
    add(Severity::Busy, kRoom, s.last.pid, text + waiters_text(s) + trace_text(callers_, kRoom));
  }

  // Counters against the room lock, in states that no lock step passes through. Only a copy of
  // the area taken while the semaphores stayed put can be held against their values.
  void check_counters() {
    if (!region_.management || !region_.consistent) {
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

  [[nodiscard]] Verdict verdict() const { return worst_first(findings_); }

  // How to free what is stuck, planned once, for the first finding that needs it.
  const std::string& recovery() {
    if (!recovery_) {
      recovery_ = recovery_text(region_);
    }
    return *recovery_;
  }

  const RegionState& region_;
  std::vector<TracedCaller> callers_;
  std::vector<Finding> findings_;
  std::optional<std::string> recovery_;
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

std::string mode_text(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

bool needs_attention(RegionVerdict verdict) {
  return verdict == RegionVerdict::Stuck || verdict == RegionVerdict::Broken;
}

Verdict confirmed(const Verdict& earlier, const Verdict& later) {
  if (later.state == RegionVerdict::Absent) {
    return later;  // removed since the earlier look
  }
  Verdict result = later;
  for (Finding& finding : result.findings) {
    const bool seenBefore =
        std::any_of(earlier.findings.begin(), earlier.findings.end(), [&](const Finding& e) {
          return e.severity == finding.severity && e.semaphore == finding.semaphore &&
                 e.pid == finding.pid;
        });
    if (finding.severity >= Severity::Stuck && !seenBefore) {
      finding.severity = Severity::Busy;
      finding.text =
          "In passing (not seen at a look some milliseconds before, as lock calls between two "
          "steps show it): " +
          finding.text;
    }
  }
  return worst_first(std::move(result.findings));
}

}  // namespace zrqsm_tool
