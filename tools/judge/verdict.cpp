#include "judge/verdict.hpp"

#include "ipc/object_mode.hpp"
#include "judge/recovery_plan.hpp"
#include "judge/traced_callers.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace zrqsm_tool {
namespace {

constexpr int kRoom = SEMA_NO_ACCESSING;
// The mode the library of this build makes its objects with.
constexpr unsigned kBuildMode = zrqsm::kObjectMode;
// A creator sets the values of its new set in its next system call; a set that is still not set
// up after this long never will be. The kernel keeps the set's time in whole seconds, so an age
// of 2 means that at least one full second has passed.
constexpr std::time_t kSetUpSeconds = 2;

// The callers whose trace shows `semaphore`.
std::vector<TracedName> callers_showing(const std::vector<TracedCaller>& callers, int semaphore) {
  std::vector<TracedName> names;
  for (const TracedCaller& caller : callers) {
    const bool shows =
        std::any_of(caller.semaphores.begin(), caller.semaphores.end(),
                    [&](const TracedSemaphore& s) { return s.semaphore == semaphore; });
    if (shows) {
      names.push_back({caller.writer, caller.name});
    }
  }
  return names;
}

// `zrqsm recover` gives back what dead processes hold where the facts prove it. Where it would
// refuse, nothing short of removing both objects frees a semaphore that nobody will give back;
// the next registration then makes the region afresh.
RecoveryAdvice recovery_advice(const RegionState& region) {
  if (plan_recovery(region).outcome == Outcome::recover) {
    return {RecoveryAdvice::Way::recover, region.region.number, -1, -1};
  }
  return {RecoveryAdvice::Way::remove, region.region.number, region.set ? region.set->id : -1,
          region.segment ? region.segment->id : -1};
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

Finding finding(Severity severity, FindingCode code, int semaphore = -1, pid_t pid = 0) {
  Finding f;
  f.severity = severity;
  f.code = code;
  f.semaphore = semaphore;
  f.pid = pid;
  return f;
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
      return {RegionVerdict::Absent, {finding(Severity::Note, FindingCode::absent)}};
    }
    for (const std::string& error : region_.errors) {
      Finding f = finding(Severity::Broken, FindingCode::unreadable);
      f.error = error;
      add(std::move(f));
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
      check_record();
    }
    if (!region_.consistent) {
      add(finding(Severity::Note, FindingCode::semaphores_kept_moving));
    }
    return worst_first(std::move(findings_));
  }

 private:
  void add(Finding f) { findings_.push_back(std::move(f)); }

  // A finding about semaphore `i`, naming its last process, its waiters and its callers.
  [[nodiscard]] Finding about(Severity severity, FindingCode code, int i, pid_t pid) const {
    const SemaphoreState& s = region_.set->semaphores[i];
    Finding f = finding(severity, code, i, pid);
    f.process = s.last;
    f.waiters = s.waiters;
    f.callers = callers_showing(callers_, i);
    return f;
  }

  // A stuck finding, with how to free it.
  void add_stuck(Finding f) {
    f.recovery = recovery();
    add(std::move(f));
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
      add(finding(Severity::Note, FindingCode::no_segment));
    }
    if (region_.segment && !region_.set && region_.errors.empty()) {
      add(finding(Severity::Broken, FindingCode::set_removed));
    }
    if (region_.segment && region_.segment->attachments == 0) {
      add(finding(Severity::Note, FindingCode::nobody_attached));
    }
    if (region_.management && !region_.readUnderRegistrationLock) {
      add(finding(Severity::Note, FindingCode::read_without_gate, SEMA_LIB_MGR));
    }
  }

  // The library makes both objects with one mode; another mode, or owners that differ between
  // set and segment, are signs that someone else made or changed them.
  void check_ownership() {
    const auto check_mode = [&](const char* object, const Ownership& o) {
      if (o.mode != kBuildMode) {
        Finding f = finding(Severity::Note, FindingCode::unexpected_mode);
        f.object = object;
        f.mode = o.mode;
        f.expectedMode = kBuildMode;
        f.owner = o;
        add(std::move(f));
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
        Finding f = finding(Severity::Note, FindingCode::owners_differ);
        f.owner = a;
        f.otherOwner = b;
        add(std::move(f));
      }
    }
    for (const Ownership* o : {region_.set ? &region_.set->ownership : nullptr,
                               region_.segment ? &region_.segment->ownership : nullptr}) {
      if (o != nullptr && (o->mode & 0006U) != 0) {
        Finding f = finding(Severity::Note, FindingCode::open_to_everyone);
        f.mode = o->mode;
        add(std::move(f));
        break;
      }
    }
  }

  // The creator of the set ended between making it and setting its values: every registration
  // waits at SEMA_LIB_MGR, which is 0, for good.
  void never_set_up() {
    const SemaphoreSetState& set = *region_.set;
    const std::time_t age = std::max<std::time_t>(0, std::time(nullptr) - set.changed);
    const bool young = age < kSetUpSeconds;
    Finding f = finding(young ? Severity::Busy : Severity::Stuck,
                        young ? FindingCode::set_not_set_up_yet : FindingCode::set_never_set_up,
                        SEMA_LIB_MGR);
    f.count = static_cast<long>(age);
    f.owner = set.ownership;
    if (young) {
      add(std::move(f));
      return;
    }
    f.waiters = set.semaphores[SEMA_LIB_MGR].waiters;
    add_stuck(std::move(f));
  }

  void check_semaphore(int i) {
    const SemaphoreState& s = region_.set->semaphores[i];
    if (s.value > 1) {
      Finding f = finding(Severity::Broken, FindingCode::above_one, i);
      f.count = s.value;
      add(std::move(f));
      return;
    }
    if (s.value == 1) {
      return;
    }
    if (i == kRoom && held_by_nobody_attached()) {
      room_held_by_nobody_attached();
    } else if (i == kRoom && readers_hold_room()) {
      // The library's record tells a reader that died inside from one that left.
      const bool takerDiedInside = dead_on_record(s.last.pid);
      Finding f = about(takerDiedInside ? Severity::Stuck : Severity::Busy,
                        FindingCode::room_held_by_readers, kRoom, s.last.pid);
      f.count = region_.management->readerCount;
      if (takerDiedInside) {
        add_stuck(std::move(f));
      } else {
        add(std::move(f));
      }
    } else if (s.last.state == ProcessState::dead) {
      add_stuck(about(Severity::Stuck, FindingCode::holder_dead, i, s.last.pid));
    } else if (i != SEMA_LIB_MGR && nobody_attached()) {
      add_stuck(about(Severity::Stuck, FindingCode::held_while_unattached, i, s.last.pid));
    } else if (s.last.state == ProcessState::not_visible) {
      add(about(Severity::Busy, FindingCode::holder_not_visible, i, 0));
    } else if (i == kRoom && region_.management && region_.management->writerActive == 0) {
      room_held_for_nobody();
    } else {
      Finding f = about(Severity::Busy, FindingCode::held, i, s.last.pid);
      f.heldByActiveWriter = i == kRoom && region_.management;
      add(std::move(f));
    }
  }

  void room_held_by_nobody_attached() {
    const auto& area = *region_.management;
    const pid_t last = region_.set->semaphores[kRoom].last.pid;
    Finding f = about(Severity::Stuck,
                      area.writerActive != 0 ? FindingCode::writer_ended_in_lock
                                             : FindingCode::readers_ended_in_lock,
                      kRoom, last);
    f.count = area.readerCount;
    add_stuck(std::move(f));
  }

  // Neither readers nor a writer are counted in the area, yet the room is taken. From a copy
  // taken while the semaphores stayed put, that is a lost room lock; from one taken while they
  // kept moving, the area may simply be from after the holder left.
  void room_held_for_nobody() {
    const pid_t last = region_.set->semaphores[kRoom].last.pid;
    if (region_.consistent) {
      add_stuck(about(Severity::Stuck, FindingCode::room_held_for_nobody, kRoom, last));
    } else {
      add(about(Severity::Busy, FindingCode::room_held_for_nobody, kRoom, last));
    }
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
      add(finding(Severity::Broken, FindingCode::writer_active_room_free, kRoom));
    }
    // A first reader counts itself in and takes the room while it holds the turnstile.
    if (area.readerCount > 0 && sems[kRoom].value != 0 && sems[SEMA_NO_WAITING].value != 0) {
      Finding f = finding(Severity::Broken, FindingCode::readers_in_room_free, kRoom);
      f.count = area.readerCount;
      add(std::move(f));
    }
  }

  // Whether the trusted record shows `pid` ended holding read locks.
  [[nodiscard]] bool dead_on_record(pid_t pid) const {
    if (!region_.record || !region_.record->trusted()) {
      return false;
    }
    return std::ranges::any_of(region_.record->slots, [pid](const RecordSlot& slot) {
      return slot.pid == pid && !slot.alive && slot.readLocks != 0;
    });
  }

  // The library's record names each process that ended with locks, exactly.
  void check_record() {
    if (!region_.record || !region_.management) {
      return;
    }
    const RecordState& record = *region_.record;
    if (!record.trusted()) {
      Finding f = finding(Severity::Note, FindingCode::record_not_trusted);
      f.error = record.distrust;
      add(std::move(f));
      return;
    }
    std::uint32_t onRecord = 0;
    for (const RecordSlot& slot : record.slots) {
      onRecord += slot.readLocks;
      if (!slot.alive && (slot.readLocks != 0 || slot.writeLocks != 0)) {
        Finding f = finding(Severity::Stuck, FindingCode::dead_holder_on_record, -1, slot.pid);
        f.count = slot.readLocks;
        f.writeLocks = slot.writeLocks;
        add_stuck(std::move(f));
      }
    }
    const std::uint32_t counted = region_.management->readerCount;
    if (counted > onRecord) {
      Finding f = finding(Severity::Note, FindingCode::readers_without_record);
      f.count = counted - onRecord;
      add(std::move(f));
    }
  }

  // How to free what is stuck, planned once, for the first finding that needs it.
  const RecoveryAdvice& recovery() {
    if (!recovery_) {
      recovery_ = recovery_advice(region_);
    }
    return *recovery_;
  }

  const RegionState& region_;
  std::vector<TracedCaller> callers_;
  std::vector<Finding> findings_;
  std::optional<RecoveryAdvice> recovery_;
};

}  // namespace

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
      finding.inPassing = true;
    }
  }
  return worst_first(std::move(result.findings));
}

}  // namespace zrqsm_tool
