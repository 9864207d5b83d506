/*
 * Carries out a plan's steps in order on the live semaphores and shared memory, and stops at the
 * first one that fails. Runner sends each step to a method that re-checks or changes state; steps
 * that need the counters attach the segment on demand, and later steps share that mapping until it
 * is detached. Flags record which semaphores the tool itself has taken, so that the destructor
 * gives back just those after a failure. run_plan does not take a RecoveryGuard, so a caller that
 * wants one must hold it around the run.
 */
#include "act/recover_run.hpp"

#include "ipc/companion_layout.hpp"
#include "judge/room_call.hpp"
#include "sample/live_facts.hpp"
#include "sample/process_probe.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace zrqsm_tool {
namespace {

using namespace std::chrono_literals;

// Together the tries wait about 1 s (100 times 10 ms).
constexpr auto kGateTries = 100;  // SEMA_LIB_MGR, 10 ms apart
// SEMA_COUNTER_MUTEX is held for a few steps only; a process that owes the room or shows whether
// it holds it needs no more either.
constexpr std::time_t kMutexSeconds = 2;
constexpr std::time_t kGuardSeconds = 5;  // another recovery holds the record's guard this long
constexpr auto kSettle = 50ms;            // a passing state of a running lock call is gone by then

std::string name_of(int semaphore) { return kSemaphoreNames[semaphore]; }

std::string error_text() { return std::strerror(errno); }

// Repeats the call when a signal interrupts it; any other failure goes back to the caller with
// errno set. A null timeout waits without limit unless the operation carries IPC_NOWAIT.
int semop_retried(int semId, sembuf* ops, std::size_t count, const timespec* timeout) {
  int rc = 0;
  do {
    rc = timeout != nullptr ? semtimedop(semId, ops, count, timeout) : semop(semId, ops, count);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// One run of one plan. It keeps a reference to the plan, which must outlive it, and copies the ids
// out of the region. The region must have a semaphore set; a missing segment or record becomes id
// -1, on which a later shmat fails and ends the run with a message.
class Runner {
 public:
  Runner(const RegionState& region, const Plan& plan)
      : plan_(plan),
        semId_(region.set->id),
        shmId_(region.segment ? region.segment->id : -1),
        key_(region.key),
        recordSemId_(region.record ? region.record->semId : -1),
        recordShmId_(region.record ? region.record->shmId : -1) {}

  // Neither copied nor moved: two objects with the same flags would both give back one take, and a
  // semaphore at 0 would end at 2.
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  Runner(Runner&&) = delete;
  Runner& operator=(Runner&&) = delete;

  ~Runner() {
    // A step that failed may leave the tool's own takes; give them back in the protocol's order.
    if (mutexTaken_) {
      sembuf op{static_cast<unsigned short>(SEMA_COUNTER_MUTEX), 1, SEM_UNDO};
      semop_retried(semId_, &op, 1, nullptr);
    }
    // Before the gate opens, so that an unregistration waiting for it does not count the tool's
    // attachment.
    detach();
    if (gateTaken_) {
      sembuf op{static_cast<unsigned short>(SEMA_LIB_MGR), 1, SEM_UNDO};
      semop_retried(semId_, &op, 1, nullptr);
    }
  }

  // Counts the completed steps in result_. If the third step fails, done is 2, failure says why,
  // and the steps after it are not tried.
  RunResult run() {
    for (const Step& step : plan_.steps) {
      if (!carry_out(step)) {
        return result_;
      }
      ++result_.done;
    }
    detach();
    return result_;
  }

 private:
  bool fail(std::string why) {
    result_.failure = std::move(why);
    return false;
  }

  // Returns whether the run may go on. The order of the && operands matters: attach() must succeed
  // before area_ or record_ is dereferenced.
  bool carry_out(const Step& s) {
    switch (s.action) {
      case Action::take_registration_gate:
        return take_gate();
      case Action::adopt:
        // Changes nothing: the semaphore stays at 0, and the dead process's hold goes on keeping
        // others out until a later step gives it back.
        return check_dead_hold(s);
      case Action::expect_unattached:
        return expect_unattached();
      case Action::take_counter_mutex:
        return take_mutex();
      case Action::expect_counts:
        return attach() && expect_counts(s);
      case Action::expect_held:
        if (s.settle) {
          std::this_thread::sleep_for(kSettle);
        }
        return expect_held(s.semaphore, s.pid);
      case Action::clear_writer_active:
        // The comma expression makes the step's result true; the assigned 0 alone would read as a
        // failure.
        return attach() && (area_->writerActive = 0, true);
      case Action::count_reader_out:
        return attach() && (--area_->readerCount, true);
      case Action::reset_lock_state:
        return attach() && reset_lock_state();
      case Action::clear_trace:
        return attach() && clear_trace(s);
      case Action::release_counter_mutex:
        return release_mutex();
      case Action::give_back:
        return give_back(s);
      case Action::release_registration_gate:
        return release_gate();
      case Action::settle_record_slot:
        return attach() && attach_record() && settle_record_slot(s);
      case Action::give_back_free_room:
        return attach() && give_back_free_room();
      case Action::expect_no_segment:
        return expect_no_segment();
      case Action::give_back_orphaned:
        return expect_held(s.semaphore, s.pid) && test_zero_and_give(s.semaphore);
    }
    return fail("unknown step");
  }

  // Polls instead of sleeping in the kernel. Success does not imply that the gate is held: for a
  // plan that is not orphaned this returns true without it, and gateTaken_ stays false so that
  // nobody gives back a take that never happened.
  bool take_gate() {
    sembuf op{static_cast<unsigned short>(SEMA_LIB_MGR), -1, IPC_NOWAIT | SEM_UNDO};
    for (int i = 0; i < kGateTries; ++i) {
      if (semop_retried(semId_, &op, 1, nullptr) == 0) {
        gateTaken_ = true;
        return true;
      }
      if (errno != EAGAIN) {
        return fail("semop on " + name_of(SEMA_LIB_MGR) + ": " + error_text());
      }
      std::this_thread::sleep_for(10ms);
    }
    // The last pid serves only the message; no decision rests on it.
    const int holder = semaphore_now(semId_, SEMA_LIB_MGR).lastPid;
    const std::string who =
        "pid " + std::to_string(holder) + " (" + process_state_name(process_state(holder)) + ")";
    if (plan_.orphaned) {
      return fail(name_of(SEMA_LIB_MGR) + " stayed held by " + who +
                  ": a registration or unregistration is under way");
    }
    // The lock's own semaphores do not need it; it only keeps an unregistration from deciding
    // on an attach count that includes the tool's attachment.
    result_.notes.push_back({"registration-lock-held",
                             name_of(SEMA_LIB_MGR) + " stayed held by " + who +
                                 "; went on without it, so an unregistration meanwhile may leave "
                                 "the segment in place"});
    return true;
  }

  // Detaches even when the gate was not taken. Without a take there is no semop, since adding 1 to
  // a semaphore the tool does not hold would raise it above what its holders account for.
  bool release_gate() {
    detach();
    if (!gateTaken_) {
      return true;
    }
    sembuf op{static_cast<unsigned short>(SEMA_LIB_MGR), 1, SEM_UNDO};
    if (semop_retried(semId_, &op, 1, nullptr) != 0) {
      return fail("semop on " + name_of(SEMA_LIB_MGR) + ": " + error_text());
    }
    gateTaken_ = false;
    return true;
  }

  // Waits up to 2 s; EAGAIN then means that the time ran out. With SEM_UNDO the kernel gives the
  // mutex back if the tool dies before release_mutex.
  bool take_mutex() {
    sembuf op{static_cast<unsigned short>(SEMA_COUNTER_MUTEX), -1, SEM_UNDO};
    const timespec timeout{kMutexSeconds, 0};
    if (semop_retried(semId_, &op, 1, &timeout) != 0) {
      return fail(errno == EAGAIN
                      ? name_of(SEMA_COUNTER_MUTEX) + " stayed held for " +
                            std::to_string(kMutexSeconds) + " s"
                      : "semop on " + name_of(SEMA_COUNTER_MUTEX) + ": " + error_text());
    }
    mutexTaken_ = true;
    return true;
  }

  bool release_mutex() {
    // The give-back carries SEM_UNDO as the take did: the take leaves an undo adjustment of +1,
    // this one adds -1, and the sum is 0. Without the flag the kernel would add 1 again at exit
    // and leave the semaphore at 2.
    sembuf op{static_cast<unsigned short>(SEMA_COUNTER_MUTEX), 1, SEM_UNDO};
    if (semop_retried(semId_, &op, 1, nullptr) != 0) {
      return fail("semop on " + name_of(SEMA_COUNTER_MUTEX) + ": " + error_text());
    }
    // Cleared only after success, so that the destructor tries again after a failed release.
    mutexTaken_ = false;
    return true;
  }

  // Needs both facts. A value of 1 means the hold is gone; a value of 0 with another last pid
  // means that some other process has operated on the semaphore since the sample.
  bool expect_held(int semaphore, pid_t pid) {
    const auto [value, last] = semaphore_now(semId_, semaphore);
    if (value != 0 || last != pid) {
      return fail(name_of(semaphore) + " changed since the sample (value " + std::to_string(value) +
                  ", last pid " + std::to_string(last) + ")");
    }
    return true;
  }

  bool check_dead_hold(const Step& s) {
    if (!expect_held(s.semaphore, s.pid)) {
      return false;
    }
    // Any state other than dead stops the run, because a process that still lives would give back
    // its hold itself.
    if (process_state(s.pid) != ProcessState::dead) {
      return fail("pid " + std::to_string(s.pid) + " is no longer known to be dead");
    }
    return true;
  }

  // A dead process's hold, given back while it is still the one the sample showed.
  bool give_back(const Step& s) {
    // Giving back this semaphore lets registrations and unregistrations proceed, so the tool's
    // attachment has to be gone first, as in release_gate.
    if (s.semaphore == SEMA_LIB_MGR) {
      detach();
    }
    return check_dead_hold(s) && test_zero_and_give(s.semaphore);
  }

  bool expect_no_segment() {
    // Only ENOENT shows that there is no segment. Another error, such as EACCES for a segment that
    // may not be opened, ends the run too.
    if (shmget(key_, 0, 0) != -1 || errno != ENOENT) {
      return fail("a segment was made meanwhile");
    }
    return true;
  }

  // One semop that tests for 0 and adds 1: the value goes from 0 to 1 or nothing changes.
  bool test_zero_and_give(int semaphore) {
    const auto number = static_cast<unsigned short>(semaphore);
    // The kernel applies both operations or neither. IPC_NOWAIT turns a value other than 0 into
    // EAGAIN instead of a wait. SEM_UNDO is left out on purpose here: this gives back another
    // process's hold and must last, while an undo would take the 1 away again when the tool exits.
    sembuf ops[2] = {{number, 0, IPC_NOWAIT}, {number, 1, 0}};
    if (semop_retried(semId_, ops, 2, nullptr) != 0) {
      return fail(errno == EAGAIN ? name_of(semaphore) + " was no longer at 0"
                                  : "semop on " + name_of(semaphore) + ": " + error_text());
    }
    return true;
  }

  // The tool's own attachment would count as well, so this has to run while the segment is not
  // attached here.
  bool expect_unattached() {
    const AttachmentsNow attached = attachments_now(shmId_);
    if (!attached.read) {
      return fail(attached.error);
    }
    if (attached.count != 0) {
      return fail("a process attached to the segment meanwhile (" + std::to_string(attached.count) +
                  " attached)");
    }
    return true;
  }

  // Does nothing when already attached, so each step can ask for it without adding to the attach
  // count.
  bool attach() {
    if (area_ != nullptr) {
      return true;
    }
    void* base = shmat(shmId_, nullptr, 0);
    if (reinterpret_cast<std::intptr_t>(base) == -1) {  // shmat's (void*)-1
      return fail("shmat: " + error_text());
    }
    area_ = static_cast<LIB_SHARED_MEM_IFACE_MANAGMENT*>(base);
    return true;
  }

  // May be called repeatedly. Setting the pointers to null lets a later attach map the segments
  // anew instead of using an address that is no longer mapped.
  void detach() {
    if (area_ != nullptr) {
      shmdt(area_);
      area_ = nullptr;
    }
    if (record_ != nullptr) {
      shmdt(record_);
      record_ = nullptr;
    }
  }

  bool attach_record() {
    if (record_ != nullptr) {
      return true;
    }
    void* base = shmat(recordShmId_, nullptr, 0);
    if (reinterpret_cast<std::intptr_t>(base) == -1) {
      return fail("shmat of the record: " + error_text());
    }
    record_ = static_cast<zrqsm::companion::Record*>(base);
    return true;
  }

  // Under the counter mutex and the record's guard: the slot still names the dead process, and
  // readerCount still holds its read locks.
  bool settle_record_slot(const Step& s) {
    namespace companion = zrqsm::companion;
    // The slot number comes from the plan and becomes an array index below.
    if (s.record < 0 || s.record >= companion::kSlotCount) {
      return fail("no such slot in the record");
    }
    companion::Slot& slot = record_->slots[static_cast<std::size_t>(s.record)];
    // A liveness semaphore at 0 means that the slot's process runs, as room_slots reads it; the
    // slot may be settled only at 1.
    const int liveness = semctl(recordSemId_, companion::liveness_semaphore(s.record), GETVAL);
    if (companion::got(slot.pid) != static_cast<std::uint32_t>(s.pid) || liveness != 1 ||
        area_->readerCount < s.readerCount) {
      return fail("the record of pid " + std::to_string(s.pid) + " changed since the sample");
    }
    // Takes out only the dead process's share. With a readerCount of 3 and 2 read locks in the
    // step, 1 remains for the readers still inside; the check above keeps the result from falling
    // below 0.
    area_->readerCount -= s.readerCount;
    if (s.writerActive != 0) {
      area_->writerActive = 0;
    }
    // The pid comes last in the list: a slot with pid 0 reads as unused, so it becomes so only
    // after its other fields are 0.
    for (std::uint32_t* field : {&slot.readLocks, &slot.writeLocks, &slot.pendingStep,
                                 &slot.roomStep, &slot.registrations, &slot.pid}) {
      companion::put(*field, 0);
    }
    return true;
  }

  // The record's used slots as they are now, with whether each one's process runs.
  [[nodiscard]] std::vector<RoomSlot> room_slots() const {
    namespace companion = zrqsm::companion;
    std::vector<RoomSlot> slots;
    for (int i = 0; i < companion::kSlotCount; ++i) {
      const companion::Slot& slot = record_->slots[static_cast<std::size_t>(i)];
      const std::uint32_t pid = companion::got(slot.pid);
      if (pid == 0) {
        continue;
      }
      const bool running = semctl(recordSemId_, companion::liveness_semaphore(i), GETVAL) == 0;
      slots.push_back({static_cast<pid_t>(pid), running, companion::got(slot.roomStep),
                       companion::got(slot.readLocks), companion::got(slot.writeLocks)});
    }
    return slots;
  }

  // Needs both segments attached. The slots are read before and after the semaphores and counters,
  // so a slot that changes during the look can show as a difference between the two lists.
  [[nodiscard]] RoomSight look_at_room() const {
    RoomSight sight;
    sight.slotsBefore = room_slots();
    const SemaphoreNow room = semaphore_now(semId_, SEMA_NO_ACCESSING);
    sight.value = room.value;
    sight.lastPid = room.lastPid;
    sight.lastTakerDead = process_state(room.lastPid) == ProcessState::dead;
    sight.sleepers = semctl(semId_, SEMA_NO_ACCESSING, GETNCNT);
    const SemaphoreNow turnstile = semaphore_now(semId_, SEMA_NO_WAITING);
    sight.turnstileValue = turnstile.value;
    sight.turnstileLastPid = turnstile.lastPid;
    sight.readerCount = area_->readerCount;
    sight.writerActive = area_->writerActive;
    sight.slotsAfter = room_slots();
    return sight;
  }

  // Under the counter mutex (judge/room_call says what is read and why). A room that is not
  // known to be held for nobody within a few seconds stays: its holder gives it back. The
  // give-back tests for 0 and adds 1 in one call.
  bool give_back_free_room() {
    if (!attach_record()) {
      return false;
    }
    // The limit is 2 s with 1 ms between looks. The first look happens in any case, and a last
    // answer of look_again ends up in the note below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kMutexSeconds);
    RoomCall call = call_on_room(look_at_room());
    while (call == RoomCall::look_again && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      call = call_on_room(look_at_room());
    }
    if (call == RoomCall::not_left_over) {
      return true;
    }
    // Leaving the room alone is no failure: the note records it and the plan's next steps still
    // run.
    if (call != RoomCall::give_back) {
      result_.notes.push_back(
          {"room-stays-with-holder", name_of(SEMA_NO_ACCESSING) + " stays with its holder"});
      return true;
    }
    return test_zero_and_give(SEMA_NO_ACCESSING);
  }

  // Requires an exact match, unlike settle_record_slot, which accepts a higher readerCount. If the
  // sample showed 2 readers and there are 3 now, the run stops before a later step writes to the
  // counters.
  bool expect_counts(const Step& s) {
    if (area_->readerCount != s.readerCount || area_->writerActive != s.writerActive) {
      return fail("the counters changed since the sample (readerCount " +
                  std::to_string(area_->readerCount) + ", writerActive " +
                  std::to_string(area_->writerActive) + ")");
    }
    return true;
  }

  // Empties the counters and both trace tables whatever they hold, so the checks that justify it
  // have to come earlier in the plan. memset works here because each entry of semas is one byte.
  bool reset_lock_state() {
    area_->readerCount = 0;
    area_->writerActive = 0;
    for (auto& record : area_->writerInfos) {
      std::memset(record.semas, TRACE_NO_SEMA, sizeof record.semas);
    }
    for (auto& record : area_->readerInfos) {
      std::memset(record.semas, TRACE_NO_SEMA, sizeof record.semas);
    }
    return true;
  }

  // Trace records are written without a semaphore; a depth that shows something else by now
  // belongs to a caller that came since, and stays.
  bool clear_trace(const Step& s) {
    auto* table = s.writerRecord ? area_->writerInfos : area_->readerInfos;
    unsigned char& byte = table[s.record].semas[s.depth];
    if (byte == s.semaphore) {
      byte = TRACE_NO_SEMA;
    }
    return true;
  }

  const Plan& plan_;
  int semId_;
  int shmId_;
  key_t key_;
  int recordSemId_;
  int recordShmId_;
  // Null while not attached; attach and detach are the only places that change it.
  LIB_SHARED_MEM_IFACE_MANAGMENT* area_ = nullptr;
  zrqsm::companion::Record* record_ = nullptr;
  // True only between the tool's own successful take and its give-back. A dead process's hold does
  // not set these flags.
  bool gateTaken_ = false;
  bool mutexTaken_ = false;
  RunResult result_;
};

}  // namespace

// The temporary Runner is destroyed before the caller goes on, so its attachments are gone by then
// and its own takes have been given back. An error during that cleanup does not appear in the
// result.
RunResult run_plan(const RegionState& region, const Plan& plan) {
  return Runner(region, plan).run();
}

RecoveryGuard::RecoveryGuard(const Region& region) {
  const key_t key = ftok(key_path(), zrqsm::companion::key_project(region.id));
  const std::string unreadable = "cannot read region " + std::to_string(region.number) + ": ";
  semId_ = key == -1 ? -1 : semget(key, 0, 0);
  // ENOENT leaves error_ empty, so held() is true although no semaphore was taken; this is the
  // region without a record. Other errors make held() false.
  if (semId_ == -1) {
    if (errno != ENOENT) {
      error_ = unreadable + "semget of the record's guard: " + error_text();
    }
    return;
  }
  sembuf op{zrqsm::companion::kGuard, -1, SEM_UNDO};
  const timespec timeout{kGuardSeconds, 0};
  if (semop_retried(semId_, &op, 1, &timeout) != 0) {
    error_ = errno == EAGAIN
                 ? "region " + std::to_string(region.number) + ": another zrqsm recover is running"
                 : unreadable + "semop on the record's guard: " + error_text();
    // Keeps the destructor from giving back a guard that was not taken.
    semId_ = -1;
  }
}

RecoveryGuard::~RecoveryGuard() {
  if (semId_ != -1) {
    sembuf op{zrqsm::companion::kGuard, 1, SEM_UNDO};
    semop_retried(semId_, &op, 1, nullptr);
  }
}

}  // namespace zrqsm_tool
