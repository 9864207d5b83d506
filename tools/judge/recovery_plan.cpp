#include "judge/recovery_plan.hpp"

#include "ipc/record_table.hpp"
#include "ipc/trace_depths.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace zrqsm_tool {
namespace {

constexpr int T = SEMA_NO_WAITING;
constexpr int R = SEMA_NO_ACCESSING;
constexpr int M = SEMA_COUNTER_MUTEX;
constexpr int D = SEMA_TRY_WR_LOCK;
constexpr int L = SEMA_LIB_MGR;
constexpr unsigned char kNone = TRACE_NO_SEMA;
namespace depth = zrqsm::trace_depth;

std::string name_of(int semaphore) { return kSemaphoreNames[semaphore]; }
std::string pid_text(pid_t pid) { return "pid " + std::to_string(pid); }

// The region as the plan's steps leave it, so that each case is judged on what the earlier
// steps already gave back.
struct Model {
  std::array<unsigned, kSemaphoreCount> values{};
  std::array<pid_t, kSemaphoreCount> holders{};
  std::uint32_t readerCount = 0;
  std::uint32_t writerActive = 0;
};

// Trace depths a writer writes while it holds a semaphore, as (depth, semaphore, and the byte
// at another depth that tells holding from waiting).
struct HoldPattern {
  int depth;
  int semaphore;
  int otherDepth;  // -1: none
  unsigned char otherValue;
};

// Holding the turnstile while waiting for the room; holding the room; holding the counter mutex
// inside the lock; the try gate, and the counter mutex a try-lock takes under it; the counter
// mutex of an unlock.
constexpr HoldPattern kWriterHolds[] = {
    {depth::kWriterTurnstile, T, depth::kWriterRoom, R},
    {depth::kWriterRoom, R, depth::kWriterTurnstile, kNone},
    {depth::kWriterRoom, R, depth::kWriterTurnstile, T},
    {depth::kWriterMutex, M, -1, 0},
    {depth::kWriterTry, D, -1, 0},
    {depth::kWriterTryMutex, M, depth::kWriterTry, D},
    {depth::kWriterUnlockMutex, M, -1, 0},
};
// The room a writer waits for while it holds the turnstile, which only the turnstile's holder
// shows.
constexpr HoldPattern kWriterWaitingForTheRoom[] = {
    {depth::kWriterRoom, R, depth::kWriterTurnstile, T}};
// A reader's unlock holding the counter mutex, and the room it still shows.
constexpr HoldPattern kReaderUnlockHolds[] = {
    {depth::kReaderUnlockMutex, M, depth::kReaderRoom, R},
    {depth::kReaderRoom, R, depth::kReaderUnlockMutex, M}};

class Planner {
 public:
  explicit Planner(const RegionState& region) : region_(region) {}

  Plan run() {
    if (!region_.set) {
      plan_.outcome = Outcome::absent;
      plan_.notes.emplace_back("No semaphore set: nothing can be held.");
      return plan_;
    }
    for (const std::string& error : region_.errors) {
      refuse("The region could not be read: " + error + ".");
    }
    if (!region_.errors.empty()) {
      return finish();
    }
    for (int i = 0; i < kSemaphoreCount; ++i) {
      const SemaphoreState& s = region_.set->semaphores[i];
      model_.values[i] = s.value;
      model_.holders[i] = s.last.pid;
      if (s.value > 1) {
        refuse(name_of(i) + " is at " + std::to_string(s.value) +
               ", above 1: it was given back more often than taken, and no recovery can tell "
               "which processes it lets in.");
      }
    }
    if (!region_.segment || !region_.management) {
      plan_without_segment();
      return finish();
    }
    model_.readerCount = region_.management->readerCount;
    model_.writerActive = region_.management->writerActive;
    plan_.orphaned = region_.segment->attachments == 0;
    if (plan_.refusals.empty()) {
      if (plan_.orphaned) {
        plan_orphaned();
      } else {
        plan_attached();
      }
    }
    return finish();
  }

 private:
  [[nodiscard]] bool held(int s) const { return model_.values[s] == 0; }
  // As the sample found the process that took `s` last; a pid of 0 is one this namespace
  // cannot see.
  [[nodiscard]] ProcessState holder_state(int s) const {
    return model_.holders[s] <= 0 ? ProcessState::not_visible
                                  : region_.set->semaphores[s].last.state;
  }
  [[nodiscard]] bool held_by(int s, pid_t pid) const { return held(s) && model_.holders[s] == pid; }

  void refuse(std::string text) { plan_.refusals.push_back(std::move(text)); }
  void step(Step s) { plan_.steps.push_back(std::move(s)); }

  void give_back(int s, const std::string& why) {
    step(
        {.action = Action::give_back,
         .semaphore = s,
         .pid = model_.holders[s],
         .text = "give back " + name_of(s) + " held by dead " + pid_text(model_.holders[s]) + why});
    model_.values[s] = 1;
    model_.holders[s] = 0;
  }

  void expect_held(int s) {
    step({.action = Action::expect_held,
          .semaphore = s,
          .pid = model_.holders[s],
          .text = "check that " + name_of(s) + " is still held by " + pid_text(model_.holders[s])});
  }

  // The room at 0 with nobody counted in and no writer active is also what a running last
  // reader shows between giving the counter mutex back and giving the room back; it gives the
  // room back within moments, so the room counts as left over only if it stays taken.
  void expect_room_stays_held() {
    step({.action = Action::expect_held,
          .semaphore = R,
          .pid = model_.holders[R],
          .text = "check that " + name_of(R) + " stays held by " + pid_text(model_.holders[R]) +
                  " for a moment",
          .settle = true});
  }

  void expect_counts() {
    step({.action = Action::expect_counts,
          .readerCount = model_.readerCount,
          .writerActive = model_.writerActive,
          .text = "check readerCount " + std::to_string(model_.readerCount) + " and writerActive " +
                  std::to_string(model_.writerActive)});
  }

  void take_mutex() {
    step({.action = Action::take_counter_mutex,
          .semaphore = M,
          .text = "take " + name_of(M) + " (with undo)"});
  }

  void release_mutex() {
    step({.action = Action::release_counter_mutex,
          .semaphore = M,
          .text = "give " + name_of(M) + " back"});
  }

  void adopt(int s) {
    step({.action = Action::adopt,
          .semaphore = s,
          .pid = model_.holders[s],
          .text = "take over " + name_of(s) + " from dead " + pid_text(model_.holders[s])});
  }

  void clear_writer_active() {
    step({.action = Action::clear_writer_active, .text = "clear writerActive"});
    model_.writerActive = 0;
  }

  void count_reader_out() {
    step({.action = Action::count_reader_out, .text = "count the dead reader out of readerCount"});
    --model_.readerCount;
  }

  // Clears the depths of the trace records that show a hold of `semaphore` as `patterns` draw it.
  template <std::size_t N>
  void clear_trace(bool writer, int semaphore, const HoldPattern (&patterns)[N]) {
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table =
        writer ? region_.management->writerInfos : region_.management->readerInfos;
    const int count =
        writer ? LIB_SHARED_MEM_IFACE_WRITER_INFOS : LIB_SHARED_MEM_IFACE_READER_INFOS;
    const int used = static_cast<int>(zrqsm::used_records(table, count).size());
    for (int r = 0; r < used; ++r) {
      for (const HoldPattern& p : patterns) {
        const bool shows = p.semaphore == semaphore && table[r].semas[p.depth] == semaphore &&
                           (p.otherDepth < 0 || table[r].semas[p.otherDepth] == p.otherValue);
        if (shows) {
          clear_depth(writer, r, p.depth, semaphore);
        }
      }
    }
  }

  // The record of the reader that holds the turnstile past its wait: the turnstile at depth 0,
  // and the counter mutex it waits for or holds (depth 1) or the room it waits for (depth 2).
  // Only one process holds the turnstile, so no other reader's record shows that.
  void clear_reader_turnstile_trace() {
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table = region_.management->readerInfos;
    const int used =
        static_cast<int>(zrqsm::used_records(table, LIB_SHARED_MEM_IFACE_READER_INFOS).size());
    for (int r = 0; r < used; ++r) {
      const unsigned char* semas = table[r].semas;
      if (semas[depth::kReaderTurnstile] != T ||
          (semas[depth::kReaderMutex] != M && semas[depth::kReaderRoom] != R)) {
        continue;
      }
      for (const auto& [at, semaphore] :
           {std::pair{depth::kReaderTurnstile, T}, std::pair{depth::kReaderMutex, M},
            std::pair{depth::kReaderRoom, R}}) {
        if (semas[at] == semaphore) {
          clear_depth(false, r, at, semaphore);
        }
      }
    }
  }

  void clear_depth(bool writer, int record, int depth, int semaphore) {
    if (cleared_.contains({writer, record, depth})) {
      return;
    }
    cleared_.insert({writer, record, depth});
    step({.action = Action::clear_trace,
          .semaphore = semaphore,
          .writerRecord = writer,
          .record = record,
          .depth = depth,
          .text = std::string("clear depth ") + std::to_string(depth) + " of " +
                  (writer ? "writer " : "reader ") + std::to_string(record + 1) + " (" +
                  name_of(semaphore) + ")"});
  }

  void plan_without_segment() {
    // Without a segment no process has the region registered; a hold on the registration gate is
    // the only one that can outlive its process here (a registration that died before its
    // segment existed). The lock's semaphores are left to the registration that makes the area.
    if (held(L) && holder_state(L) == ProcessState::dead) {
      give_back(L, ": it died registering before the segment existed");
      return;
    }
    for (int s = 0; s < kSemaphoreCount; ++s) {
      if (held(s)) {
        refuse(name_of(s) + " is held, by " + pid_text(model_.holders[s]) + " (" +
               process_state_name(holder_state(s)) +
               "), but the region has no segment: there is no lock state to set right.");
      }
    }
  }

  // No process is attached, so no process is inside a lock call: every hold and every count is
  // left over. The reset happens under SEMA_LIB_MGR, so no registration attaches meanwhile.
  void plan_orphaned() {
    const auto& area = *region_.management;
    bool traced = false;
    for (const auto& r : area.writerInfos) {
      traced = traced || std::any_of(std::begin(r.semas), std::end(r.semas),
                                     [](unsigned char b) { return b != kNone; });
    }
    for (const auto& r : area.readerInfos) {
      traced = traced || std::any_of(std::begin(r.semas), std::end(r.semas),
                                     [](unsigned char b) { return b != kNone; });
    }
    const bool anyHeld =
        std::any_of(model_.values.begin(), model_.values.end(), [](unsigned v) { return v == 0; });
    if (!anyHeld && model_.readerCount == 0 && model_.writerActive == 0 && !traced) {
      return;
    }
    for (int s = 0; s < kSemaphoreCount; ++s) {
      if (held(s) && holder_state(s) != ProcessState::dead) {
        refuse(name_of(s) + " is held, and " + pid_text(model_.holders[s]) +
               ", which took it, is " + process_state_name(holder_state(s)) +
               " although no process is attached: it may still give it back.");
      }
    }
    if (!plan_.refusals.empty()) {
      return;
    }
    if (held(L)) {
      adopt(L);
    } else {
      step({.action = Action::take_registration_gate,
            .semaphore = L,
            .text = "take " + name_of(L) +
                    " (with undo, without waiting) so that no registration starts"});
    }
    step({.action = Action::expect_unattached,
          .text = "check that no process is attached to the segment"});
    step({.action = Action::reset_lock_state,
          .text = "put the lock to rest: readerCount " + std::to_string(model_.readerCount) +
                  " to 0, writerActive " + std::to_string(model_.writerActive) +
                  " to 0, every trace depth cleared; data and statistics stay"});
    for (int s : {M, T, R, D}) {
      if (held(s)) {
        give_back(s, "");
      }
    }
    if (held(L)) {
      give_back(L, "");
    } else {
      step({.action = Action::release_registration_gate,
            .semaphore = L,
            .text = "give " + name_of(L) + " back"});
    }
    model_.readerCount = 0;
    model_.writerActive = 0;
  }

  void plan_attached() {
    // Dead holders, the one holding the counter mutex first: every other case needs it.
    std::vector<pid_t> dead;
    for (int s : {M, T, R, D, L}) {
      if (held(s) && holder_state(s) == ProcessState::dead &&
          std::find(dead.begin(), dead.end(), model_.holders[s]) == dead.end()) {
        dead.push_back(model_.holders[s]);
      }
    }
    for (int s = 0; s < kSemaphoreCount; ++s) {
      const ProcessState state = holder_state(s);
      if (held(s) && (state == ProcessState::stopped || state == ProcessState::not_visible)) {
        refuse(name_of(s) + " is held by " + pid_text(model_.holders[s]) + ", which is " +
               process_state_name(state) + ": it may be alive and go on.");
      }
    }
    if (!plan_.refusals.empty()) {
      return;
    }
    const bool gateDead = held(L) && holder_state(L) == ProcessState::dead;
    if (!dead.empty() && !gateDead) {
      step({.action = Action::take_registration_gate,
            .semaphore = L,
            .text = "take " + name_of(L) +
                    " (with undo, without waiting) so that no unregistration decides meanwhile"});
    }
    for (pid_t pid : dead) {
      if (!plan_dead(pid)) {
        return;
      }
    }
    if (!dead.empty() && !gateDead) {
      step({.action = Action::release_registration_gate,
            .semaphore = L,
            .text = "give " + name_of(L) + " back"});
    }
    check_readers_inside();
  }

  // Readers counted in hold the room together; the first of them took it, so its pid says
  // nothing about the others. If it no longer runs, some of the readers counted in may be dead,
  // and no count says which: giving the room back could let a writer in beside a live reader.
  void check_readers_inside() {
    if (model_.readerCount == 0 || model_.writerActive != 0 || !held(R) ||
        holder_state(R) != ProcessState::dead) {
      return;
    }
    refuse(std::to_string(model_.readerCount) +
           (model_.readerCount == 1 ? " reader is" : " readers are") + " counted in, and " +
           pid_text(model_.holders[R]) + ", which took " + name_of(R) +
           " for them, no longer runs: a reader may have died inside, and while other processes "
           "are attached the counts cannot say which readers are gone.");
  }

  // What `pid`, which no longer runs, holds, and the steps that give it back. false after a
  // refusal.
  bool plan_dead(pid_t pid) {
    Holds h{pid, {}};
    for (int s = 0; s < kSemaphoreCount; ++s) {
      if (held_by(s, pid)) {
        h.semaphores.insert(s);
      }
    }
    if (h.has(L)) {
      return plan_dead_gate(h);
    }
    if (h.has(M)) {
      return h.has(T) && h.has(R) ? plan_dead_writer_under_mutex(h) : plan_dead_mutex(h);
    }
    if (h.has(T) && h.has(R)) {
      return plan_dead_turnstile_and_room(h);
    }
    if (h.has(T)) {
      return plan_dead_turnstile(h);
    }
    if (h.has(R)) {
      plan_dead_room(h);
    } else if (h.has(D)) {
      // A try-lock before its writer lock took anything else: the gate alone.
      give_back(D, ": a try-lock that died before it took the lock");
      clear_trace(true, D, kWriterHolds);
    }
    return true;
  }

  // What one dead process holds.
  struct Holds {
    pid_t pid;
    std::set<int> semaphores;
    [[nodiscard]] bool has(int s) const { return semaphores.contains(s); }
  };

  bool refuse_ambiguous(const Holds& h, const std::string& what) {
    std::string held;
    for (int s : h.semaphores) {
      held += (held.empty() ? "" : ", ") + name_of(s);
    }
    refuse(pid_text(h.pid) + " no longer runs and holds " + held + "; " + what);
    return false;
  }

  void give_back_try_gate(const Holds& h) {
    if (h.has(D)) {
      clear_trace(true, D, kWriterHolds);
      give_back(D, ": its try-lock's gate");
    }
  }

  // A registration or unregistration. Only the unregistration touches the lock, by counting its
  // handle's readers out; with no reader counted in it had none left.
  bool plan_dead_gate(const Holds& h) {
    if (h.semaphores.size() > (h.has(M) ? 2U : 1U)) {
      return refuse_ambiguous(h, "no library call holds that together.");
    }
    if (model_.readerCount != 0) {
      return refuse_ambiguous(h,
                              "it may have been counting its handle's readers out, and "
                              "readerCount cannot say how far it got.");
    }
    adopt(L);
    if (h.has(M)) {
      adopt(M);
      expect_counts();
      give_back(M, "");
    }
    give_back(L, ": it died registering or unregistering");
    return true;
  }

  // It took the room while holding the turnstile: a writer inside its lock, or a first reader
  // that took the room for all readers.
  bool plan_dead_turnstile_and_room(const Holds& h) {
    if (model_.writerActive == 1) {
      give_back(T, ": a writer that died before it let the next caller in");
      clear_trace(true, T, kWriterHolds);
      give_back_try_gate(h);
      writer_unlock_for_dead_writer();
      return true;
    }
    if (model_.readerCount != 0) {
      return refuse_ambiguous(h,
                              "it may be a reader counted in, and the counts cannot tell it from "
                              "a writer that waited for other readers.");
    }
    take_mutex();
    expect_counts();
    expect_room_stays_held();
    release_mutex();
    clear_trace(true, R, kWriterHolds);
    give_back(R, ": a writer that died before it marked itself active");
    clear_trace(true, T, kWriterHolds);
    give_back(T, "");
    give_back_try_gate(h);
    return true;
  }

  // Holding the turnstile and not the room: a writer waiting for the room (a try-lock's writer
  // lock also holds the try gate), or a reader on its way in. Which one the counts tell:
  // - no reader counted in: it counted nobody in;
  // - one reader counted in while the room is free or a writer holds it: it was the first reader,
  //   counted in and not yet in the room, so that count is its own and goes with it;
  // - readers counted in and holding the room: it waited for them as a writer, or it was a later
  //   reader. Giving the turnstile back lets no writer in beside them either way; a later reader
  //   that had counted itself in stays counted, and the room then stays with the readers.
  bool plan_dead_turnstile(const Holds& h) {
    const bool firstReaderCountedIn = !h.has(D) && only_count_is_turnstile_holders();
    if (firstReaderCountedIn) {
      take_mutex();
      expect_counts();
      count_reader_out();
      release_mutex();
      clear_reader_turnstile_trace();
      give_back(T, ": a first reader that died before it took the room");
      return true;
    }
    if (model_.readerCount != 0 && !(held(R) && model_.writerActive == 0)) {
      return refuse_ambiguous(h, "readerCount " + std::to_string(model_.readerCount) +
                                     " and writerActive " + std::to_string(model_.writerActive) +
                                     " are not a state a lock call passes through.");
    }
    if (model_.readerCount != 0) {
      take_mutex();
      expect_counts();
      expect_held(R);
      release_mutex();
      if (!h.has(D)) {
        plan_.notes.push_back(
            "If " + pid_text(h.pid) +
            " was a reader that had counted itself in, readerCount stays one too high: writers "
            "then wait until every program of the region has stopped and recover has run.");
      }
    }
    clear_trace(true, R, kWriterWaitingForTheRoom);
    clear_trace(true, T, kWriterHolds);
    clear_reader_turnstile_trace();
    give_back(
        T, h.has(D) || model_.readerCount != 0 ? ": a writer that died waiting for the room" : "");
    give_back_try_gate(h);
    return true;
  }

  // The room alone, last taken by it.
  void plan_dead_room(const Holds& h) {
    if (model_.writerActive == 1) {
      writer_unlock_for_dead_writer();
    } else if (model_.readerCount == 0) {
      // Nobody is counted in and no writer is active: it counted the last reader out, or
      // cleared its writerActive, and died before it gave the room back.
      take_mutex();
      expect_counts();
      expect_room_stays_held();
      release_mutex();
      clear_trace(true, R, kWriterHolds);
      give_back(R, ": nobody is counted in and no writer is active");
    }
    // Readers counted in: check_readers_inside says why that is not recovered here.
    give_back_try_gate(h);
  }

  // A writer's lock holding the counter mutex, between taking the room and marking itself
  // active (or just after). It holds the write lock either way; the give-back is its unlock.
  bool plan_dead_writer_under_mutex(const Holds& h) {
    if (model_.readerCount != 0) {
      return refuse_ambiguous(h, "readers are counted in, which no writer's lock leaves.");
    }
    unlock_under_dead_writers_mutex("", ": a writer that died inside its lock");
    clear_trace(true, T, kWriterHolds);
    give_back(T, "");
    give_back_try_gate(h);
    return true;
  }

  // It holds the counter mutex, so what it changed under it is exactly what the counters show;
  // whether it had changed them yet is told by what else it holds.
  bool plan_dead_mutex(const Holds& h) {
    if (h.has(T)) {
      // A reader's lock, counting itself in: with readerCount 0 it has not yet. While it holds
      // the turnstile nobody else can count in, so with no reader in the room (the room free,
      // or held by an active writer) a count of 1 is its own.
      const bool ownCount = only_count_is_turnstile_holders();
      if (model_.readerCount != 0 && !ownCount) {
        return refuse_ambiguous(h,
                                "it was counting itself in as a reader, and readerCount cannot "
                                "say whether it had.");
      }
      adopt(M);
      expect_counts();
      if (ownCount) {
        count_reader_out();
      }
      clear_reader_turnstile_trace();
      give_back(M, ownCount ? ": a first reader that died counted in"
                            : ": a reader that died before it counted itself in");
      give_back(T, "");
      return true;
    }
    if (h.has(D)) {
      // A try-lock reading writerActive: it changes nothing under the mutex.
      adopt(M);
      clear_trace(true, M, kWriterHolds);
      give_back(M, ": a try-lock that died looking at writerActive");
      give_back_try_gate(h);
      return true;
    }
    return plan_dead_unlock(h);
  }

  // An unlock holding the counter mutex: a reader's counting out, or a writer's clearing
  // writerActive.
  bool plan_dead_unlock(const Holds& h) {
    if (model_.readerCount != 0) {
      return refuse_ambiguous(h,
                              "it may have been counting a reader out, and readerCount cannot "
                              "say whether it had.");
    }
    if (model_.writerActive == 1 && h.has(R)) {
      // The active writer's own unlock, before it cleared writerActive: finish it. No lock call
      // holds the room and the counter mutex without the turnstile.
      unlock_under_dead_writers_mutex(": a writer's unlock that died under it",
                                      ": the writer's unlock");
      return true;
    }
    const bool roomLeftOver = held(R) && model_.writerActive == 0 &&
                              (model_.holders[R] == h.pid || holder_state(R) == ProcessState::dead);
    if (held(R) && model_.writerActive == 0 && !roomLeftOver && !writer_in_lock_holds_room()) {
      return refuse_ambiguous(h, "the room is held by running " + pid_text(model_.holders[R]) +
                                     " with no reader counted in and no writer active, and the "
                                     "counts cannot say whose unlock that was.");
    }
    adopt(M);
    expect_counts();
    clear_trace(true, M, kWriterHolds);
    clear_trace(false, M, kReaderUnlockHolds);
    clear_trace(false, R, kReaderUnlockHolds);
    if (roomLeftOver) {
      expect_room_stays_held();
    }
    give_back(M, ": an unlock that died under it");
    if (roomLeftOver) {
      clear_trace(true, R, kWriterHolds);
      give_back(R, ": nobody is counted in and no writer is active");
    }
    return true;
  }

  // One reader counted in and none in the room (it is free, or an active writer has it): only a
  // first reader on its way in, which holds the turnstile, can be counted in like that.
  [[nodiscard]] bool only_count_is_turnstile_holders() const {
    return model_.readerCount == 1 && (!held(R) || model_.writerActive == 1);
  }

  // A running writer between taking the room and the counter mutex holds the turnstile too.
  [[nodiscard]] bool writer_in_lock_holds_room() const {
    return held(R) && held(T) && model_.holders[T] == model_.holders[R] &&
           holder_state(R) == ProcessState::running;
  }

  // A dead writer's counter mutex and room, given back as its unlock would: writerActive cleared
  // under the mutex, the mutex back, then the room.
  void unlock_under_dead_writers_mutex(const std::string& mutexWhy, const std::string& roomWhy) {
    adopt(M);
    expect_counts();
    if (model_.writerActive != 0) {
      clear_writer_active();
    }
    clear_trace(true, M, kWriterHolds);
    give_back(M, mutexWhy);
    clear_trace(true, R, kWriterHolds);
    give_back(R, roomWhy);
  }

  // A writer's unlock made for the dead active writer that holds the room.
  void writer_unlock_for_dead_writer() {
    take_mutex();
    expect_counts();
    expect_held(R);
    clear_writer_active();
    release_mutex();
    clear_trace(true, R, kWriterHolds);
    give_back(R, ": the writer's unlock");
  }

  Plan finish() {
    if (!plan_.refusals.empty()) {
      plan_.outcome = Outcome::refused;
      plan_.steps.clear();
      plan_.notes.emplace_back(
          plan_.orphaned
              ? "Nothing was changed. Once the processes named are gone, run it again."
              : "Nothing was changed. Stop the remaining programs of the region: with no process "
                "attached it is orphaned, and recover puts it to rest.");
    } else if (!plan_.steps.empty()) {
      plan_.outcome = Outcome::recover;
    } else if (std::any_of(model_.values.begin(), model_.values.end(),
                           [](unsigned v) { return v == 0; }) ||
               model_.readerCount != 0 || model_.writerActive != 0) {
      plan_.outcome = Outcome::in_use;
      plan_.notes.emplace_back("Held only by running processes: nothing to give back.");
    } else {
      plan_.outcome = Outcome::at_rest;
    }
    return plan_;
  }

  const RegionState& region_;
  Model model_;
  Plan plan_;
  std::set<std::tuple<bool, int, int>> cleared_;  // table, record, depth
};

}  // namespace

Plan plan_recovery(const RegionState& region) { return Planner(region).run(); }

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::absent:
      return "absent";
    case Outcome::at_rest:
      return "at rest";
    case Outcome::in_use:
      return "in use";
    case Outcome::recover:
      return "recoverable";
    case Outcome::refused:
      return "refused";
  }
  return "?";
}

}  // namespace zrqsm_tool
