// Every semop of the library and its semctl reads of values, and where errno is judged after one
// (registration only keeps it across a give-back before it logs). A region's semaphores are never
// operated with SEM_UNDO: a lock outlives the process that took it, by design. Only the
// companion's guard and liveness semaphores are taken with it (take_with_undo).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>

namespace zrqsm {

using SemaphoreValues = std::array<std::uint16_t, 5>;

// The steps of the lock protocol, in one vocabulary: a wait is a P (-1, sleeping while the value
// is 0), a signal a V (+1), and a take without waiting a P that returns instead of sleeping. The
// log lines keep the historic "OP P"/"OP V" names of these steps.

// One wait (-1) on semaphore `number`. 0 when taken; -1 after the line
// "OP P on <number> failed: <text>", with errno still that of the failed semop.
int wait_semaphore(int semId, std::uint16_t number);

// One signal (+1). 0 when done; -1 after the line "OP V failed: <text>".
int signal_semaphore(int semId, std::uint16_t number);

enum class WaitOutcome { taken, interrupted, failed, timed_out };

// A wait that a signal cannot break: interrupted waits are repeated without a log line. false
// only when the wait can never succeed (the set was removed, or the id is no set), after
// wait_semaphore's line.
bool wait_uninterrupted(int semId, std::uint16_t number);

// The moment on CLOCK_MONOTONIC at which a timed lock gives up. It is absolute, so a wait that a
// signal interrupts goes on with the time that is left, never with the whole timeout again.
struct Deadline {
  timespec at;
};

// Now plus `milliseconds`.
Deadline deadline_after(std::uint32_t milliseconds);

// What a signal does to a wait: ends it (interrupted), or the wait goes on.
enum class OnSignal { give_up, go_on };

// One wait (-1) on semaphore `number`, given up at `deadline` (nullptr: waits for ever). Once the
// deadline has passed, it still takes the semaphore if that needs no wait, so a deadline of now
// tries once. timed_out writes nothing; interrupted and failed write wait_semaphore's line.
WaitOutcome wait_until(int semId, std::uint16_t number, const Deadline* deadline,
                       OnSignal onSignal);

enum class TakeOutcome { taken, busy, failed };

// Takes the semaphore only if that needs no wait. busy writes nothing; failed writes
// "OP P_TRY failed: <text>".
TakeOutcome take_without_waiting(int semId, std::uint16_t number);

// One step of a grouped call: a take (-1), a signal (+1) or a test that the value is 0.
struct SemaphoreStep {
  std::uint16_t number;
  std::int16_t delta;
};

constexpr SemaphoreStep take_step(std::uint16_t number) { return {number, -1}; }
constexpr SemaphoreStep signal_step(std::uint16_t number) { return {number, +1}; }
constexpr SemaphoreStep zero_test_step(std::uint16_t number) { return {number, 0}; }

// The most steps one grouped call carries.
inline constexpr std::size_t kMaxGroupedSteps = 4;

enum class GroupOutcome { applied, would_wait, not_applied };

// All `steps` in one semop, in order, every one without waiting: the kernel applies them all or
// none, and the call never sleeps. would_wait: a take found 0, or a zero test found more; nothing
// was applied. not_applied: the call failed otherwise (also for more than kMaxGroupedSteps
// steps); nothing was applied and nothing is logged, since the caller then makes the steps one
// by one and those write their own lines.
GroupOutcome apply_without_waiting(int semId, std::initializer_list<SemaphoreStep> steps);

// semctl GETVAL; -1 when the value cannot be read.
int semaphore_value(int semId, std::uint16_t number);

// semctl GETNCNT: how many processes wait to take the semaphore; -1 when it cannot be read.
int semaphore_waiters(int semId, std::uint16_t number);

// The values of semaphores 0 to 4, read one at a time, so that a set of any other size, or an id
// that names no region's set, cannot make the read overrun `values`. false after the log line
// "semctl GETALL failed: <text>!" when one of them cannot be read.
bool read_all_semaphores(int semId, SemaphoreValues& values);

// Takes with SEM_UNDO: the kernel gives the take back when the last thread of the process
// exits, and a forked child does not inherit it. `wait` false: busy instead of sleeping.
// Interrupted waits are repeated.
TakeOutcome take_with_undo(int semId, std::uint16_t number, bool wait);
// Gives back a take made with SEM_UNDO, cancelling its undo. 0, or -1.
int give_with_undo(int semId, std::uint16_t number);

}  // namespace zrqsm
