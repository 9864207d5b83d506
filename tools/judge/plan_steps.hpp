// The pieces a recovery plan is made of, shared by the planner and its cases: the region as the
// steps so far leave it, and one function per kind of step, each appending the step and
// updating that model.
#pragma once

#include "ipc/trace_depths.hpp"
#include "judge/recovery_plan.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <tuple>

namespace zrqsm_tool::planning {

inline constexpr int T = SEMA_NO_WAITING;
inline constexpr int R = SEMA_NO_ACCESSING;
inline constexpr int M = SEMA_COUNTER_MUTEX;
inline constexpr int D = SEMA_TRY_WR_LOCK;
inline constexpr int L = SEMA_LIB_MGR;
inline constexpr unsigned char kNone = TRACE_NO_SEMA;
namespace depth = zrqsm::trace_depth;

inline std::string name_of(int semaphore) { return kSemaphoreNames[semaphore]; }
inline std::string pid_text(pid_t pid) { return "pid " + std::to_string(pid); }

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
inline constexpr HoldPattern kWriterHolds[] = {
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
inline constexpr HoldPattern kWriterWaitingForTheRoom[] = {
    {depth::kWriterRoom, R, depth::kWriterTurnstile, T}};
// A reader's unlock holding the counter mutex, and the room it still shows.
inline constexpr HoldPattern kReaderUnlockHolds[] = {
    {depth::kReaderUnlockMutex, M, depth::kReaderRoom, R},
    {depth::kReaderRoom, R, depth::kReaderUnlockMutex, M}};

// The plan being made from one sample.
struct PlanState {
  const RegionState& region;
  Model model;
  Plan plan;
  std::set<std::tuple<bool, int, int>> cleared;  // trace depths cleared: table, record, depth
};

// What one dead process holds.
struct Holds {
  pid_t pid;
  std::set<int> semaphores;
  [[nodiscard]] bool has(int s) const { return semaphores.contains(s); }
};

bool held(const PlanState& p, int s);
ProcessState holder_state(const PlanState& p, int s);
bool held_by(const PlanState& p, int s, pid_t pid);
void refuse(PlanState& p, const char* code, std::string text);
void step(PlanState& p, Step s);
void give_back(PlanState& p, int s, const std::string& why);
void expect_held(PlanState& p, int s);
void expect_room_stays_held(PlanState& p);
void expect_counts(PlanState& p);
void take_mutex(PlanState& p);
void release_mutex(PlanState& p);
// Under the counter mutex: the room looked at again and given back only if it is held for
// nobody (judge/room_call).
void give_back_free_room(PlanState& p);
// The library's record lies beside the region and is the one made for it.
bool record_trusted(const PlanState& p);
void adopt(PlanState& p, int s);
void clear_writer_active(PlanState& p);
void count_reader_out(PlanState& p);
void clear_trace(PlanState& p, bool writer, int semaphore, std::span<const HoldPattern> patterns);
void clear_reader_turnstile_trace(PlanState& p);
void clear_depth(PlanState& p, bool writer, int record, int depth, int semaphore);
bool refuse_ambiguous(PlanState& p, const Holds& h, const std::string& what);
void give_back_try_gate(PlanState& p, const Holds& h);
bool only_count_is_turnstile_holders(const PlanState& p);
bool writer_in_lock_holds_room(const PlanState& p);
void unlock_under_dead_writers_mutex(PlanState& p, const std::string& mutexWhy,
                                     const std::string& roomWhy);
void writer_unlock_for_dead_writer(PlanState& p);

}  // namespace zrqsm_tool::planning
