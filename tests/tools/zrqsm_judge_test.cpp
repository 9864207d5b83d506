// The inspector's decisions on hand-made samples: which findings a state gives, and which steps
// recover plans for it. No IPC object and no process is involved; a pid is dead or running
// because the sample says so.
#include "judge/recovery_plan.hpp"
#include "judge/room_call.hpp"
#include "judge/verdict.hpp"
#include "output/finding_text.hpp"

#include "ipc/companion_layout.hpp"
#include "ipc/trace_depths.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zrqsm_tool {
namespace {

constexpr int T = SEMA_NO_WAITING;
constexpr int R = SEMA_NO_ACCESSING;
constexpr int M = SEMA_COUNTER_MUTEX;
constexpr int D = SEMA_TRY_WR_LOCK;
constexpr int L = SEMA_LIB_MGR;
constexpr pid_t kLive = 100;
constexpr pid_t kDead = 200;

// A semaphore taken (value 0) by `pid`, which runs or not.
struct Hold {
  int semaphore;
  pid_t pid;
  ProcessState state;
};

// A region as a sample would find it: both objects made by the library, the set up, all
// semaphores free but those held, nobody counted in, `attached` processes attached.
struct Scene {
  std::vector<Hold> holds;
  std::uint32_t readerCount = 0;
  std::uint32_t writerActive = 0;
  unsigned long attached = 2;
};

Ownership library_made(unsigned mode = ZRQSM_TEST_IPC_MODE) {
  return {1000, 1000, 1000, 1000, mode};
}

RegionState sample_of(const Scene& scene) {
  RegionState region;
  region.region = kRegions[0];
  region.key = 0x1234;
  SemaphoreSetState set;
  set.id = 7;
  set.ownership = library_made();
  set.changed = 1;
  set.lastOperation = 2;
  for (SemaphoreState& s : set.semaphores) {
    s = {1, 0, {kLive, true, ProcessState::running}};
  }
  for (const Hold& hold : scene.holds) {
    set.semaphores[hold.semaphore] = {0, 0, {hold.pid, true, hold.state}};
  }
  region.set = set;
  region.segment = SegmentState{8,
                                LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE + 64,
                                scene.attached,
                                {kLive, true, ProcessState::running},
                                {kLive, true, ProcessState::running},
                                library_made()};
  LIB_SHARED_MEM_IFACE_MANAGMENT area{};
  for (auto& record : area.writerInfos) {
    std::memset(record.semas, TRACE_NO_SEMA, sizeof record.semas);
  }
  for (auto& record : area.readerInfos) {
    std::memset(record.semas, TRACE_NO_SEMA, sizeof record.semas);
  }
  area.readerCount = scene.readerCount;
  area.writerActive = scene.writerActive;
  region.management = area;
  return region;
}

RegionState no_objects() {
  RegionState region;
  region.region = kRegions[0];
  return region;
}

// What a finding is, without its words.
struct Found {
  FindingCode code;
  Severity severity;
  int semaphore;
  pid_t pid;
  bool operator==(const Found&) const = default;
};

// A step by its kind and its semaphore.
struct Planned {
  Action action;
  int semaphore;
  bool operator==(const Planned&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << finding_code_name(f.code) << "/" << static_cast<int>(f.severity) << "/"
             << f.semaphore << "/" << f.pid;
}

std::ostream& operator<<(std::ostream& out, const Planned& p) {
  return out << static_cast<int>(p.action) << "/" << p.semaphore;
}

struct Case {
  const char* name;
  RegionState sample;
  RegionVerdict verdict;
  std::vector<Found> findings;
  Outcome outcome;
  std::vector<Planned> steps;
};

std::vector<Found> found(const Verdict& verdict) {
  std::vector<Found> result;
  for (const Finding& f : verdict.findings) {
    result.push_back({f.code, f.severity, f.semaphore, f.pid});
  }
  return result;
}

std::vector<Planned> planned(const Plan& plan) {
  std::vector<Planned> result;
  for (const Step& s : plan.steps) {
    result.push_back({s.action, s.semaphore});
  }
  return result;
}

RegionState with_modes(RegionState region) {
  region.set->ownership = {0, 0, 0, 0, 0606};
  region.segment->ownership = library_made(0606);
  return region;
}

RegionState with_error(RegionState region, const char* error) {
  region.errors.emplace_back(error);
  return region;
}

// The library's record beside the region, with no slot in use.
RegionState with_record(RegionState region) {
  region.record = RecordState{9, 10, "", {}};
  return region;
}

// The record with a slot of one read lock for each of `readers` running processes.
RegionState with_readers_on_record(RegionState region, int readers) {
  region = with_record(std::move(region));
  for (int i = 0; i < readers; ++i) {
    RecordSlot slot;
    slot.number = i;
    slot.pid = kLive + 1 + i;
    slot.alive = true;
    slot.registrations = 1;
    slot.readLocks = 1;
    region.record->slots.push_back(slot);
  }
  return region;
}

RegionState never_set_up() {
  RegionState region = no_objects();
  SemaphoreSetState set;
  set.id = 7;
  set.ownership = library_made();
  for (SemaphoreState& s : set.semaphores) {
    s = {0, 0, {0, false, ProcessState::dead}};
  }
  region.set = set;
  return region;
}

constexpr ProcessState kRuns = ProcessState::running;
constexpr ProcessState kGone = ProcessState::dead;
using A = Action;
using F = FindingCode;
using S = Severity;

// Regions in use, or at rest, by processes that run.
std::vector<Case> healthy_or_held_by_the_living() {
  return {
      {"HealthyIdle", sample_of({}), RegionVerdict::Ok, {}, Outcome::at_rest, {}},
      {"Absent",
       no_objects(),
       RegionVerdict::Absent,
       {{F::absent, S::Note, -1, 0}},
       Outcome::absent,
       {}},
      {"HealthyBusyWriter",
       sample_of({{{R, kLive, kRuns}}, 0, 1}),
       RegionVerdict::Busy,
       {{F::held, S::Busy, R, kLive}},
       Outcome::in_use,
       {}},
      {"HealthyBusyReaders",
       sample_of({{{R, kLive, kRuns}}, 2, 0}),
       RegionVerdict::Busy,
       {{F::room_held_by_readers, S::Busy, R, kLive}},
       Outcome::in_use,
       {}},
      {"StoppedHolderIsNotGivenBack",
       sample_of({{{T, kLive, ProcessState::stopped}}}),
       RegionVerdict::Busy,
       {{F::held, S::Busy, T, kLive}},
       Outcome::refused,
       {}},
  };
}

// One dead process holding the lock's turnstile or room in a region others still use.
std::vector<Case> dead_lock_holders() {
  return {
      {"DeadWriter",
       sample_of({{{R, kDead, kGone}}, 0, 1}),
       RegionVerdict::Stuck,
       {{F::holder_dead, S::Stuck, R, kDead}},
       Outcome::recover,
       {{A::take_registration_gate, L},
        {A::take_counter_mutex, M},
        {A::expect_counts, -1},
        {A::expect_held, R},
        {A::clear_writer_active, -1},
        {A::release_counter_mutex, M},
        {A::give_back, R},
        {A::release_registration_gate, L}}},
      // The first reader took the room for all and died; the others still read. Today's verdict
      // sees readers holding the room, and recover refuses, since no count says who is gone.
      {"DeadReaderAmongLiveOnes",
       sample_of({{{R, kDead, kGone}}, 2, 0, 3}),
       RegionVerdict::Busy,
       {{F::room_held_by_readers, S::Busy, R, kDead}},
       Outcome::refused,
       {}},
      {"DeadHolderOfTheTurnstile",
       sample_of({{{T, kDead, kGone}}}),
       RegionVerdict::Stuck,
       {{F::holder_dead, S::Stuck, T, kDead}},
       Outcome::recover,
       {{A::take_registration_gate, L}, {A::give_back, T}, {A::release_registration_gate, L}}},
      {"DeadHolderOfTheRoom",
       sample_of({{{R, kDead, kGone}}}),
       RegionVerdict::Stuck,
       {{F::holder_dead, S::Stuck, R, kDead}},
       Outcome::recover,
       {{A::take_registration_gate, L},
        {A::take_counter_mutex, M},
        {A::expect_counts, -1},
        {A::expect_held, R},
        {A::release_counter_mutex, M},
        {A::give_back, R},
        {A::release_registration_gate, L}}},
  };
}

// Dead holders beside the library's record of who holds what.
std::vector<Case> dead_holders_beside_the_record() {
  return {
      // Beside the library's record, a live last reader or writer may still owe the room: the
      // room is looked at again under the counter mutex, with the record.
      {"DeadHolderOfTheRoomBesideTheRecord",
       with_record(sample_of({{{R, kDead, kGone}}})),
       RegionVerdict::Stuck,
       {{F::holder_dead, S::Stuck, R, kDead}},
       Outcome::recover,
       {{A::take_registration_gate, L},
        {A::take_counter_mutex, M},
        {A::expect_counts, -1},
        {A::expect_held, R},
        {A::give_back_free_room, R},
        {A::release_counter_mutex, M},
        {A::release_registration_gate, L}}},
      // A dead first reader beside the library's record, whose slots show both readers inside
      // running: it had left, and nothing is to be given back.
      {"FirstReaderLeftWhileReadersOnTheRecordStillRead",
       with_readers_on_record(sample_of({{{R, kDead, kGone}}, 2, 0, 3}), 2),
       RegionVerdict::Busy,
       {{F::room_held_by_readers, S::Busy, R, kDead}},
       Outcome::in_use,
       {}},
  };
}

// One dead process holding a semaphore that guards the counters or the gates.
std::vector<Case> dead_gate_holders() {
  return {
      {"DeadHolderOfTheCounterMutex",
       sample_of({{{M, kDead, kGone}}}),
       RegionVerdict::Stuck,
       {{F::holder_dead, S::Stuck, M, kDead}},
       Outcome::recover,
       {{A::take_registration_gate, L},
        {A::adopt, M},
        {A::expect_counts, -1},
        {A::give_back, M},
        {A::release_registration_gate, L}}},
      {"DeadHolderOfTheTryGate",
       sample_of({{{D, kDead, kGone}}}),
       RegionVerdict::Stuck,
       {{F::holder_dead, S::Stuck, D, kDead}},
       Outcome::recover,
       {{A::take_registration_gate, L}, {A::give_back, D}, {A::release_registration_gate, L}}},
      {"DeadHolderOfTheRegistrationGate",
       sample_of({{{L, kDead, kGone}}}),
       RegionVerdict::Stuck,
       {{F::holder_dead, S::Stuck, L, kDead}},
       Outcome::recover,
       {{A::adopt, L}, {A::give_back, L}}},
  };
}

// No process attached, objects someone else made, and states the counts cannot tell apart.
std::vector<Case> orphaned_planted_or_ambiguous() {
  return {
      {"OrphanedAfterADeadWriter",
       sample_of({{{R, kDead, kGone}}, 0, 1, 0}),
       RegionVerdict::Stuck,
       {{F::writer_ended_in_lock, S::Stuck, R, kDead}, {F::nobody_attached, S::Note, -1, 0}},
       Outcome::recover,
       {{A::take_registration_gate, L},
        {A::expect_unattached, -1},
        {A::reset_lock_state, -1},
        {A::give_back, R},
        {A::release_registration_gate, L}}},
      {"OrphanedHeldByALiveProcess",
       sample_of({{{T, kLive, kRuns}}, 0, 0, 0}),
       RegionVerdict::Stuck,
       {{F::held_while_unattached, S::Stuck, T, kLive}, {F::nobody_attached, S::Note, -1, 0}},
       Outcome::refused,
       {}},
      {"PlantedObjectsOfOtherOwnersAndModes",
       with_modes(sample_of({})),
       RegionVerdict::Ok,
       {{F::unexpected_mode, S::Note, -1, 0},
        {F::unexpected_mode, S::Note, -1, 0},
        {F::owners_differ, S::Note, -1, 0},
        {F::open_to_everyone, S::Note, -1, 0}},
       Outcome::at_rest,
       {}},
      {"PlantedSegmentTooSmall",
       with_error(sample_of({}), "the segment has 8 bytes, less than a management area"),
       RegionVerdict::Broken,
       {{F::unreadable, S::Broken, -1, 0}},
       Outcome::refused,
       {}},
      {"SetNeverSetUp",
       never_set_up(),
       RegionVerdict::Stuck,
       {{F::set_never_set_up, S::Stuck, L, 0}, {F::no_segment, S::Note, -1, 0}},
       Outcome::refused,
       {}},
      // One dead process holds the turnstile and the room with one reader counted in: a first
      // reader inside, or a writer that waited for a reader; the counts cannot tell.
      {"AmbiguousTurnstileAndRoom",
       sample_of({{{T, kDead, kGone}, {R, kDead, kGone}}, 1, 0}),
       RegionVerdict::Stuck,
       {{F::holder_dead, S::Stuck, T, kDead}, {F::room_held_by_readers, S::Busy, R, kDead}},
       Outcome::refused,
       {}},
      {"AboveOne",
       [] {
         RegionState region = sample_of({});
         region.set->semaphores[R].value = 2;
         return region;
       }(),
       RegionVerdict::Broken,
       {{F::above_one, S::Broken, R, 0}},
       Outcome::refused,
       {}},
  };
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (auto group :
       {healthy_or_held_by_the_living, dead_lock_holders, dead_holders_beside_the_record,
        dead_gate_holders, orphaned_planted_or_ambiguous}) {
    for (Case& c : group()) {
      all.push_back(std::move(c));
    }
  }
  return all;
}

// A build may make its objects open to every local user, which the verdict notes last.
std::vector<Found> with_build_mode_note(const RegionState& sample, std::vector<Found> findings) {
  constexpr unsigned kBuildMode = ZRQSM_TEST_IPC_MODE;
  if (sample.set && sample.set->ownership.mode == kBuildMode && (kBuildMode & 0006U) != 0) {
    findings.push_back({FindingCode::open_to_everyone, Severity::Note, -1, 0});
  }
  return findings;
}

TEST(ZrqsmJudge, EachSampleGivesItsFindingsAndPlan) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Verdict verdict = assess(c.sample);
    EXPECT_EQ(verdict.state, c.verdict) << verdict_name(verdict.state);
    EXPECT_EQ(found(verdict), with_build_mode_note(c.sample, c.findings));
    const Plan plan = plan_recovery(c.sample);
    EXPECT_EQ(plan.outcome, c.outcome) << outcome_name(plan.outcome);
    EXPECT_EQ(planned(plan), c.steps);
    EXPECT_EQ(plan.outcome == Outcome::refused, !plan.refusals.empty());
  }
}

// A stuck finding names how to recover: recover where the plan would act, else removing both
// objects. Its words are made by output, which escapes the caller names of the trace.
TEST(ZrqsmJudge, StuckFindingsSayHowToRecoverAndShowCallerNamesEscaped) {
  RegionState region = sample_of({{{R, kDead, kGone}}, 0, 1});
  LIB_SHARED_MEM_IFACE_DEBUG_INFO& record = region.management->writerInfos[0];
  record.pCallerId = 1;
  record.semas[zrqsm::trace_depth::kWriterRoom] = R;
  std::strcpy(record.callerName, "w\x1b[2J");
  const Verdict verdict = assess(region);
  ASSERT_FALSE(verdict.findings.empty());
  const std::string text = finding_text(verdict.findings[0]);
  EXPECT_NE(text.find(" The trace shows it at writer \"w\\x1b[2J\". To recover: zrqsm recover 1."),
            std::string::npos)
      << text;

  const Verdict refused = assess(sample_of({{{T, kLive, kRuns}}, 0, 0, 0}));
  EXPECT_NE(finding_text(refused.findings[0])
                .find(" To recover, stop every program that uses the region, then: ipcrm -s 7 "
                      "-m 8."),
            std::string::npos);
}

// A stuck finding seen at one look only is a lock call between two steps: busy, in passing.
TEST(ZrqsmJudge, StuckOnlyAtTheLaterLookIsInPassing) {
  const Verdict idle = assess(sample_of({}));
  const Verdict stuck = assess(sample_of({{{T, kDead, kGone}}}));
  const Verdict once = confirmed(idle, stuck);
  EXPECT_EQ(once.state, RegionVerdict::Busy);
  ASSERT_FALSE(once.findings.empty());
  EXPECT_TRUE(once.findings[0].inPassing);
  EXPECT_EQ(finding_text(once.findings[0]).rfind("In passing (", 0), 0u);
  EXPECT_EQ(confirmed(stuck, stuck).state, RegionVerdict::Stuck);
}

// A room at 0 under the counter mutex: given back only when it is held for nobody, and looked
// at again while a running process owes it or a writer on its way in has not shown whether it
// holds it. `before` and `after` are the slots read before and after the room.
TEST(ZrqsmJudge, RoomAtZeroIsGivenBackOnlyWhenHeldForNobody) {
  namespace companion = zrqsm::companion;
  constexpr pid_t kOwer = 300;
  const RoomSlot owing{kOwer, true, companion::kOwesRoom, 0, 0};
  const RoomSlot ower_done{kOwer, true, companion::kNoRoomStep, 0, 0};
  const RoomSlot dead_owing{kOwer, false, companion::kOwesRoom, 0, 0};
  const RoomSlot awaiting{kLive, true, companion::kAwaitingRoom, 1, 0};
  const auto taker = [](std::uint32_t roomStep, std::uint32_t reads = 0, std::uint32_t writes = 0) {
    return RoomSlot{kLive, true, roomStep, reads, writes};
  };
  struct RoomCase {
    const char* name = nullptr;
    RoomSight sight;
    RoomCall call = RoomCall::not_left_over;
  };
  // The room's taker holds the turnstile unless told otherwise.
  const auto sight = [](std::vector<RoomSlot> before, pid_t lastPid, std::uint32_t readers = 0,
                        const std::vector<RoomSlot>& after = {}, int sleepers = 0) {
    RoomSight s;
    s.turnstileValue = 0;
    s.turnstileLastPid = lastPid;
    s.slotsAfter = after.empty() ? before : after;
    s.slotsBefore = std::move(before);
    s.lastPid = lastPid;
    s.lastTakerDead = lastPid == kDead;
    s.readerCount = readers;
    s.sleepers = sleepers;
    return s;
  };
  RoomSight free = sight({}, kDead);
  free.value = 1;
  RoomSight enteringBehindTheTurnstile = sight({taker(companion::kWriterEntering)}, kLive);
  enteringBehindTheTurnstile.turnstileLastPid = kOwer;
  RoomSight writer = sight({taker(companion::kNoRoomStep, 0, 1)}, kLive);
  writer.writerActive = 1;
  const RoomCase cases[] = {
      {"Free", free, RoomCall::not_left_over},
      {"HeldByTheActiveWriter", writer, RoomCall::not_left_over},
      {"DeadTakerNobodyInside", sight({}, kDead), RoomCall::give_back},
      {"DeadTakerBesideARunningOwer", sight({owing}, kDead), RoomCall::look_again},
      // Seen owing before the room was read: its give-back may have come after that read.
      {"OwerThatGaveItBackBetweenTheReads", sight({owing}, kDead, 0, {ower_done}),
       RoomCall::look_again},
      {"OwerThatHasGivenItBack", sight({ower_done}, kDead), RoomCall::give_back},
      {"OwerThatEnded", sight({dead_owing}, kDead), RoomCall::give_back},
      {"ReaderInside", sight({}, kDead, 1), RoomCall::stays_with_holder},
      {"FirstReaderAwaitingIt", sight({awaiting}, kDead, 1), RoomCall::give_back},
      {"RunningTakerWithoutASlot", sight({}, kLive), RoomCall::stays_with_holder},
      {"RunningTakerHoldingNothing", sight({taker(companion::kNoRoomStep)}, kLive),
       RoomCall::give_back},
      {"RunningTakerReading", sight({taker(companion::kNoRoomStep, 1)}, kLive, 1),
       RoomCall::stays_with_holder},
      {"WriterThatHasIt", sight({taker(companion::kWriterHasRoom)}, kLive),
       RoomCall::stays_with_holder},
      // Its room step is written before its take: the read after the room is the one that counts.
      {"WriterThatTookItBetweenTheReads",
       sight({taker(companion::kNoRoomStep)}, kLive, 0, {taker(companion::kWriterHasRoom)}),
       RoomCall::stays_with_holder},
      {"WriterEntering", sight({taker(companion::kWriterEntering)}, kLive), RoomCall::look_again},
      {"WriterEnteringAsleepOnIt", sight({taker(companion::kWriterEntering)}, kLive, 0, {}, 1),
       RoomCall::give_back},
      // Its take is one of an earlier call; it may be waiting behind a reader that waits for
      // the counter mutex.
      {"WriterEnteringWithoutTheTurnstile", enteringBehindTheTurnstile, RoomCall::give_back},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(call_on_room(c.sight)), static_cast<int>(c.call));
  }
}

}  // namespace
}  // namespace zrqsm_tool
