// The companion record: each registered process's slot says exactly which read and write locks
// it holds, at every instruction of every lock and registration path, beside other processes;
// liveness follows the thread group; forked copies and planted records are not trusted.
#include "ipc/companion_layout.hpp"
#include "lock_scenario.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace zrqsm_test;
namespace companion = zrqsm::companion;
using Handle = LIB_SHARED_MEM_IFACE_HANDLE;
using Area = LIB_SHARED_MEM_IFACE_MANAGMENT;

key_t companion_key() { return ftok(ZRQSM_TEST_KEY_PATH, companion::key_project(kRegion)); }
int companion_set() { return semget(companion_key(), 0, 0); }
int companion_segment() { return shmget(companion_key(), 0, 0); }

// The region's record, attached read-only for the life of the object.
class RecordView {
 public:
  RecordView() {
    const int shmId = companion_segment();
    void* base = shmId == -1 ? nullptr : shmat(shmId, nullptr, SHM_RDONLY);
    record_ = reinterpret_cast<std::intptr_t>(base) == -1 ? nullptr
                                                          : static_cast<companion::Record*>(base);
  }
  ~RecordView() {
    if (record_ != nullptr) {
      shmdt(record_);
    }
  }
  RecordView(const RecordView&) = delete;
  RecordView& operator=(const RecordView&) = delete;
  RecordView(RecordView&&) = delete;
  RecordView& operator=(RecordView&&) = delete;

  [[nodiscard]] const companion::Record* get() const { return record_; }
  // The slot of `pid`, or null.
  [[nodiscard]] const companion::Slot* slot_of(pid_t pid) const {
    for (const companion::Slot& slot : record_->slots) {
      if (companion::got(slot.pid) == static_cast<std::uint32_t>(pid)) {
        return &slot;
      }
    }
    return nullptr;
  }
  [[nodiscard]] int number_of(const companion::Slot* slot) const {
    return static_cast<int>(slot - record_->slots.data());
  }

 private:
  companion::Record* record_ = nullptr;
};

int liveness(const RecordView& view, const companion::Slot* slot) {
  return semctl(companion_set(), companion::liveness_semaphore(view.number_of(slot)), GETVAL);
}

struct Locks {
  std::uint32_t reads = 0;
  std::uint32_t writes = 0;
  bool operator==(const Locks&) const = default;
};

// What a slot holds once the step it shows under way is settled from the counters: a process
// stopped (or killed) inside the counter mutex made its change or did not, and the counter says
// which. Empty when the counter fits neither.
std::optional<Locks> settled(const companion::Slot& slot, const Area& area) {
  Locks locks{companion::got(slot.readLocks), companion::got(slot.writeLocks)};
  const std::uint32_t step = companion::got(slot.pendingStep);
  if (step == companion::kNoStep) {
    return locks;
  }
  const bool reader = step == companion::kReaderIn || step == companion::kReaderOut;
  const std::uint32_t counter = reader ? area.readerCount : area.writerActive;
  const std::uint32_t before = companion::got(slot.pendingCounterBefore);
  const std::uint32_t held = companion::got(slot.pendingLocksBefore);
  const std::uint32_t after = step == companion::kReaderIn    ? before + 1
                              : step == companion::kReaderOut ? before - 1
                              : step == companion::kWriterIn  ? 1
                                                              : 0;
  if (counter != before && counter != after) {
    return std::nullopt;
  }
  const bool made = counter == after;
  switch (step) {
    case companion::kReaderIn:
      locks.reads = made ? held + 1 : held;
      break;
    case companion::kReaderOut:
      locks.reads = made ? held - 1 : held;
      break;
    case companion::kWriterIn:
      locks.writes = made ? 1 : held;
      break;
    default:
      locks.writes = made ? 0 : held;
      break;
  }
  return locks;
}

// The record against the shared counters and the room, as a recovery would read them at this
// instant: the settled slots add up to readerCount and writerActive, and whoever the room's value
// says holds it is shown.
testing::AssertionResult record_matches(const companion::Record& record, const Area& area,
                                        int semId) {
  Locks total;
  bool writerOut = false;
  bool roomExplained = false;  // a room step that allows the room to be 0 without holders
  bool roomAwaited = false;    // a first reader counted in before it has the room
  for (const companion::Slot& slot : record.slots) {
    if (companion::got(slot.pid) == 0) {
      continue;
    }
    const std::optional<Locks> locks = settled(slot, area);
    if (!locks) {
      return testing::AssertionFailure() << "pid " << slot.pid << ": a step the counter disowns";
    }
    total.reads += locks->reads;
    total.writes += locks->writes;
    writerOut |=
        companion::got(slot.pendingStep) == companion::kWriterOut && area.writerActive == 0;
    const std::uint32_t room = companion::got(slot.roomStep);
    roomExplained |= room == companion::kOwesRoom || room == companion::kWriterEntering ||
                     room == companion::kWriterHasRoom;
    roomAwaited |= room == companion::kAwaitingRoom;
  }
  if (writerOut) {
    total.writes = 0;  // the unlock ends the hold whichever slot still shows it
  }
  if (total.reads != area.readerCount || total.writes != area.writerActive) {
    return testing::AssertionFailure()
           << "slots " << total.reads << " reads, " << total.writes << " writes; counters "
           << area.readerCount << ", " << area.writerActive;
  }
  const int roomValue = semctl(semId, SEMA_NO_ACCESSING, GETVAL);
  if (roomValue == 0 && area.readerCount == 0 && area.writerActive == 0 && !roomExplained) {
    return testing::AssertionFailure() << "the room is taken and nobody shows why";
  }
  if (roomValue == 1 && (area.writerActive != 0 || (area.readerCount > 0 && !roomAwaited))) {
    return testing::AssertionFailure() << "the room is free beside a holder counted in";
  }
  return testing::AssertionSuccess();
}

bool tracing_works() {
  static const bool works = run_in_child([] {
                              return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0
                                         ? kChildPassed
                                         : kChildCannotRunHere;
                            }) == kChildPassed;
  return works;
}

// One path swept instruction by instruction.
struct SweptPath {
  const char* name;
  bool readerBeside;  // a live reader of another process stays inside throughout
  std::function<bool(Handle*&)> prepare;  // in the victim, untraced; may register
  std::function<void(Handle*&)> path;     // traced, one instruction at a time
  std::set<std::uint32_t> stepsSeen;      // pending steps some instruction must show
};

void PrintTo(const SweptPath& p, std::ostream* os) { *os << p.name; }

class KillSweep : public testing::TestWithParam<SweptPath> {};

// A process killed at any instruction leaves what a stopped one shows there, so the sweep stops
// the victim at every instruction of the path and checks the record as a recovery would find it.
TEST_P(KillSweep, RecordMatchesTheCountersAtEveryInstruction) {
  if (!tracing_works()) {
    GTEST_SKIP() << "needs ptrace to stop a process at every instruction";
  }
  const SweptPath& p = GetParam();
  Registration r;
  ASSERT_NE(r.handle(), nullptr);
  Gate inside;
  Gate leave;
  std::optional<ChildProcess> beside;
  if (p.readerBeside) {
    beside.emplace([&] {
      Handle* own = zrq_shared_memory_interface_register(kRegion, 64);
      if (own == nullptr || zrq_shared_memory_interface_reader_lock(own, "beside") != 0) {
        return kChildNotPrepared;
      }
      inside.open();
      const bool left =
          leave.wait() && zrq_shared_memory_interface_reader_unlock(own, "beside") == 0;
      zrq_shared_memory_interface_unregister(own);
      return left ? kChildPassed : kChildFailed;
    });
    ASSERT_TRUE(inside.wait());
  }
  RecordView view;
  ASSERT_NE(view.get(), nullptr);

  std::fflush(nullptr);
  const pid_t victim = fork();
  if (victim == 0) {
    Handle* handle = nullptr;
    if (!p.prepare(handle)) {
      _exit(kChildNotPrepared);
    }
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    p.path(handle);
    _exit(kChildPassed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(victim, &status, 0), victim);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the victim's preparation failed: " << status;
  ptrace(PTRACE_SETOPTIONS, victim, nullptr, PTRACE_O_EXITKILL);

  std::set<std::uint32_t> seen;
  long instructions = 0;
  int failures = 0;
  for (;;) {
    if (ptrace(PTRACE_SINGLESTEP, victim, nullptr, nullptr) != 0) {
      // A 32-bit ARM kernel cannot single-step (EIO): the victim would stay stopped for good.
      const int error = errno;
      kill(victim, SIGKILL);
      waitpid(victim, &status, 0);
      if (error == EIO && instructions == 0) {
        GTEST_SKIP() << "this kernel cannot stop a process at every instruction";
      }
      FAIL() << "PTRACE_SINGLESTEP after " << instructions
             << " instructions: " << std::strerror(error);
    }
    ASSERT_EQ(waitpid(victim, &status, 0), victim);
    if (!WIFSTOPPED(status)) {
      break;
    }
    ++instructions;
    for (const companion::Slot& slot : view.get()->slots) {
      seen.insert(companion::got(slot.pendingStep));
    }
    const testing::AssertionResult matches = record_matches(*view.get(), r.area(), r.semId());
    if (!matches && ++failures <= 3) {
      ADD_FAILURE() << "instruction " << instructions << ": " << matches.message();
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildPassed) << status;
  EXPECT_EQ(failures, 0) << "of " << instructions << " instructions";
  for (const std::uint32_t step : p.stepsSeen) {
    EXPECT_TRUE(seen.contains(step)) << "no instruction inside pending step " << step;
  }
  if (beside) {
    leave.open();
    EXPECT_EQ(beside->wait(), kChildPassed);
  }
  EXPECT_TRUE(record_matches(*view.get(), r.area(), r.semId()));
  EXPECT_EQ(r.area().readerCount, 0U);
}

bool register_own(Handle*& handle) {
  handle = zrq_shared_memory_interface_register(kRegion, 64);
  return handle != nullptr;
}

bool register_holding_two_read_locks(Handle*& handle) {
  return register_own(handle) && zrq_shared_memory_interface_reader_lock(handle, "victim") == 0 &&
         zrq_shared_memory_interface_reader_lock(handle, "victim") == 0;
}

void read_and_leave(Handle*& handle) {
  zrq_shared_memory_interface_reader_lock(handle, "victim");
  zrq_shared_memory_interface_reader_unlock(handle, "victim");
}

void write_and_leave(Handle*& handle) {
  zrq_shared_memory_interface_writer_lock(handle, "victim");
  zrq_shared_memory_interface_writer_unlock(handle, "victim");
}

void try_write_and_leave(Handle*& handle) {
  zrq_shared_memory_interface_writer_try_lock(handle, "victim");
  zrq_shared_memory_interface_writer_unlock(handle, "victim");
}

void timed_read_and_leave(Handle*& handle) {
  zrq_shared_memory_interface_reader_lock_timed(handle, "victim", 100);
  zrq_shared_memory_interface_reader_unlock(handle, "victim");
}

const std::set<std::uint32_t> kReaderSteps = {companion::kReaderIn, companion::kReaderOut};
const std::set<std::uint32_t> kWriterSteps = {companion::kWriterIn, companion::kWriterOut};

INSTANTIATE_TEST_SUITE_P(
    Paths, KillSweep,
    testing::Values(
        SweptPath{"FirstAndLastReader", false, register_own, read_and_leave, kReaderSteps},
        SweptPath{"ReaderBesideAnother", true, register_own, read_and_leave, kReaderSteps},
        SweptPath{"TimedReaderBesideAnother", true, register_own, timed_read_and_leave,
                  kReaderSteps},
        SweptPath{"Writer", false, register_own, write_and_leave, kWriterSteps},
        SweptPath{"TryLockingWriter", false, register_own, try_write_and_leave, kWriterSteps},
        SweptPath{"RegistrationAndUnregistrationBesideAReader",
                  true,
                  [](Handle*&) { return true; },
                  [](Handle*& handle) {
                    if (register_own(handle)) {
                      zrq_shared_memory_interface_unregister(handle);
                    }
                  },
                  {}},
        SweptPath{"UnregistrationGivingBackTwoReadLocks",
                  true,
                  register_holding_two_read_locks,
                  [](Handle*& handle) { zrq_shared_memory_interface_unregister(handle); },
                  {companion::kReaderOut}}),
    [](const testing::TestParamInfo<SweptPath>& info) { return std::string(info.param.name); });

// A process whose locks are held by its threads: alive while any of them runs, its main thread
// gone or not, and counted as one process with the locks of all its threads.
TEST(Liveness, FollowsTheThreadGroupNotItsMainThread) {
  Registration r;
  ASSERT_NE(r.handle(), nullptr);
  Gate inside;
  Gate leave;
  ChildProcess process([&] {
    // Two threads, each with its own handle as the header asks, one reading, one writing-free.
    static Gate* s_inside = &inside;
    static Gate* s_leave = &leave;
    pthread_t thread{};
    const auto reader = [](void*) -> void* {
      Handle* own = zrq_shared_memory_interface_register(kRegion, 64);
      if (own != nullptr && zrq_shared_memory_interface_reader_lock(own, "thread") == 0) {
        s_inside->open();
      }
      s_leave->wait();
      _exit(kChildPassed);  // dies holding its read lock
    };
    Handle* own = zrq_shared_memory_interface_register(kRegion, 64);
    if (own == nullptr || zrq_shared_memory_interface_reader_lock(own, "main") != 0 ||
        pthread_create(&thread, nullptr, reader, nullptr) != 0) {
      return kChildNotPrepared;
    }
    // The leader ends alone (no unwinding through the test's frames); the process goes on in
    // its other thread.
    syscall(SYS_exit, 0);
    return kChildFailed;
  });
  ASSERT_TRUE(inside.wait());
  ASSERT_TRUE(wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(process.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return text.find(") Z ") != std::string::npos;
  })) << "the main thread did not end";
  RecordView view;
  ASSERT_NE(view.get(), nullptr);
  const pid_t pid = process.pid();
  const companion::Slot* slot = view.slot_of(pid);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(liveness(view, slot), 0) << "a zombie leader with a live thread is alive";
  EXPECT_EQ(slot->readLocks, 2U);
  EXPECT_EQ(slot->registrations, 2U);

  leave.open();
  EXPECT_EQ(process.wait(), kChildPassed);
  EXPECT_EQ(liveness(view, slot), 1) << "the kernel gives liveness back with the last thread";
  EXPECT_EQ(slot->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(slot->readLocks, 2U) << "a dead holder's locks stay on record for recovery";
  EXPECT_EQ(r.area().readerCount, 2U);
}

// The start time on record is the one the kernel reports for the process, so a later process
// under the same pid is told apart by it (liveness never depends on it).
TEST(Liveness, RecordsTheProcessStartTime) {
  Registration r;
  RecordView view;
  ASSERT_NE(view.get(), nullptr);
  const companion::Slot* slot = view.slot_of(getpid());
  ASSERT_NE(slot, nullptr);
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) {
    fields >> field;
  }
  std::uint64_t start = 0;
  fields >> start;
  EXPECT_EQ((std::uint64_t{slot->startHigh} << 32U) | slot->startLow, start);
  EXPECT_EQ(liveness(view, slot), 0);
}

// A forked child does not own what its parent registered: unregistering its copy of a handle
// that holds read locks gives none of them back, changes no slot and leaves the parent alive.
TEST(Fork, ChildUnregisteringItsCopyGivesBackNothingOfTheParents) {
  Registration r;
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(r.handle(), "parent"), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(r.handle(), "parent"), ZRQSM_OK);
  RecordView view;
  const companion::Slot* slot = view.slot_of(getpid());
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(run_in_child([&] {
              zrq_shared_memory_interface_unregister(r.handle());
              return kChildPassed;
            }),
            kChildPassed);
  EXPECT_EQ(r.area().readerCount, 2U);
  EXPECT_EQ(slot->readLocks, 2U);
  EXPECT_EQ(slot->registrations, 1U);
  EXPECT_EQ(liveness(view, slot), 0);
  EXPECT_EQ(zrq_shared_memory_interface_writer_lock_timed(r.handle(), "writer", 50),
            ZRQSM_TIMED_OUT)
      << "no writer may get in beside the parent's readers";
  EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(r.handle(), "parent"), ZRQSM_OK);
  EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(r.handle(), "parent"), ZRQSM_OK);
  EXPECT_EQ(slot->readLocks, 0U);
}

// A child that registers for itself gets a slot of its own, whose locks are its own.
TEST(Fork, ChildRegisteringForItselfGetsASlotOfItsOwn) {
  Registration r;
  RecordView view;
  Gate inside;
  Gate leave;
  ChildProcess child([&] {
    Handle* own = zrq_shared_memory_interface_register(kRegion, 64);
    if (own == nullptr || zrq_shared_memory_interface_reader_lock(own, "child") != 0) {
      return kChildNotPrepared;
    }
    inside.open();
    leave.wait();
    zrq_shared_memory_interface_unregister(own);
    return kChildPassed;
  });
  ASSERT_TRUE(inside.wait());
  const companion::Slot* mine = view.slot_of(getpid());
  const companion::Slot* its = view.slot_of(child.pid());
  ASSERT_NE(its, nullptr);
  EXPECT_NE(mine, its);
  EXPECT_EQ(its->readLocks, 1U);
  EXPECT_EQ(mine->readLocks, 0U);
  leave.open();
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(its->pid, 0U) << "an unregistered slot holding nothing is given up";
  EXPECT_EQ(liveness(view, its), 1);
}

// With every slot in use, a process registers and locks as before, with no slot: its read lock
// is counted in readerCount and in no slot, as an unknown peer's would be.
TEST(Slots, AllInUseLeaveTheProcessWithoutOne) {
  Registration r;
  RecordView view;
  const int set = companion_set();
  for (int i = 0; i < companion::kSlotCount; ++i) {
    sembuf take{companion::liveness_semaphore(i), -1, IPC_NOWAIT | SEM_UNDO};
    semop(set, &take, 1);  // the one this process holds already is busy
  }
  EXPECT_EQ(run_in_child([] {
              Handle* own = zrq_shared_memory_interface_register(kRegion, 64);
              if (own == nullptr || zrq_shared_memory_interface_reader_lock(own, "none") != 0) {
                return kChildFailed;
              }
              _exit(kChildPassed);  // dies holding it
            }),
            kChildPassed);
  std::uint32_t onRecord = 0;
  for (const companion::Slot& slot : view.get()->slots) {
    onRecord += slot.readLocks;
  }
  EXPECT_EQ(r.area().readerCount, 1U);
  EXPECT_EQ(onRecord, 0U);
}

// What lies under the companion key is used only when it is the record its region's creator
// made for that very region; anything else leaves a registering process without a slot.
struct Planting {
  const char* name;
  std::function<void(companion::Record&)> change;  // to the record in place
  bool replaceSet;  // a set of three semaphores in place of the record's set
};

void PrintTo(const Planting& p, std::ostream* os) { *os << p.name; }

class Planted : public testing::TestWithParam<Planting> {};

TEST_P(Planted, RecordIsNeverTrusted) {
  const Planting& p = GetParam();
  Registration r;
  ASSERT_NE(r.handle(), nullptr);
  if (p.replaceSet) {
    ASSERT_EQ(semctl(companion_set(), 0, IPC_RMID), 0);
    ASSERT_NE(semget(companion_key(), 3, IPC_CREAT | IPC_EXCL | kIpcMode), -1);
  } else {
    void* base = shmat(companion_segment(), nullptr, 0);
    ASSERT_NE(reinterpret_cast<std::intptr_t>(base), -1);
    p.change(*static_cast<companion::Record*>(base));
    shmdt(base);
  }
  RecordView view;
  Gate inside;
  Gate leave;
  ChildProcess child([&] {
    Handle* own = zrq_shared_memory_interface_register(kRegion, 64);
    if (own == nullptr || zrq_shared_memory_interface_reader_lock(own, "stranger") != 0) {
      return kChildNotPrepared;
    }
    inside.open();
    leave.wait();
    zrq_shared_memory_interface_unregister(own);
    return kChildPassed;
  });
  ASSERT_TRUE(inside.wait()) << "registration must still work";
  EXPECT_EQ(view.slot_of(child.pid()), nullptr);
  EXPECT_EQ(r.area().readerCount, 1U);
  leave.open();
  EXPECT_EQ(child.wait(), kChildPassed);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Planted,
    testing::Values(
        Planting{"WrongMagic", [](companion::Record& c) { c.header.magic ^= 1U; }, false},
        Planting{"OtherVersion", [](companion::Record& c) { c.header.version += 1; }, false},
        Planting{"BoundToAnotherSegment", [](companion::Record& c) { c.header.regionShmId += 1; },
                 false},
        Planting{"BoundToAnotherCreator",
                 [](companion::Record& c) { c.header.regionCreatorPid += 1; }, false},
        Planting{"BoundToAnotherSize",
                 [](companion::Record& c) { c.header.regionSegmentSize += 1; }, false},
        Planting{"SetOfOtherSize", [](companion::Record&) {}, true}),
    [](const testing::TestParamInfo<Planting>& info) { return std::string(info.param.name); });

// The record is made with the region's segment, by the same user and with its mode, and goes
// with it.
TEST(Objects, FollowTheRegionSegment) {
  {
    Registration r;
    shmid_ds region{};
    shmid_ds record{};
    semid_ds set{};
    ASSERT_EQ(shmctl(r.handle()->shmId, IPC_STAT, &region), 0);
    ASSERT_EQ(shmctl(companion_segment(), IPC_STAT, &record), 0);
    union {
      int val;
      semid_ds* buf;
    } argument{};
    argument.buf = &set;
    ASSERT_EQ(semctl(companion_set(), 0, IPC_STAT, argument), 0);
    EXPECT_EQ(record.shm_perm.mode & 0777U, kIpcMode);
    EXPECT_EQ(set.sem_perm.mode & 0777U, kIpcMode);
    EXPECT_EQ(record.shm_perm.cuid, region.shm_perm.cuid);
    EXPECT_EQ(record.shm_segsz, companion::kRecordSize);
    EXPECT_EQ(set.sem_nsems, static_cast<unsigned long>(companion::kSemaphoreCount));
  }
  EXPECT_EQ(companion_segment(), -1);
  EXPECT_EQ(companion_set(), -1);
}

}  // namespace
