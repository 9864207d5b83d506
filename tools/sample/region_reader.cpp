#include "sample/region_sample.hpp"

#include "ipc/semctl_argument.hpp"
#include "sample/library_dump.hpp"
#include "sample/process_probe.hpp"
#include "sample/record_reader.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace zrqsm_tool {
namespace {

// How often a look is taken again while the semaphores move around the copy of the area.
constexpr int kTries = 5;
// SEMA_LIB_MGR is held by a registration or unregistration for a few system calls; this tool
// asks for it this often, a millisecond apart, before it attaches without it.
constexpr int kRegistrationLockTries = 100;

std::string failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string failure(const char* what) { return failure(what, errno); }

// A pid of 0 that the kernel has no reason to hold is no process at all, not a hidden one.
ProcessRef process(pid_t pid, bool recorded) {
  const bool named = recorded || pid > 0;
  return {pid, named, named ? process_state(pid) : ProcessState::dead};
}

Ownership ownership_of(const ipc_perm& perm) {
  return {perm.uid, perm.gid, perm.cuid, perm.cgid, static_cast<unsigned>(perm.mode) & 0777U};
}

// A key whose objects were made by someone else could carry a set of another size; reading five
// values from it would overrun, so its size is checked first.
std::optional<SemaphoreSetState> read_semaphores(RegionState& state, int semId) {
  semid_ds info{};
  zrqsm::SemctlArgument arg{};
  arg.buf = &info;
  if (semctl(semId, 0, IPC_STAT, arg) == -1) {
    state.errors.push_back(failure("semctl IPC_STAT"));
    return std::nullopt;
  }
  if (info.sem_nsems != static_cast<unsigned long>(kSemaphoreCount)) {
    state.errors.push_back("the semaphore set has " + std::to_string(info.sem_nsems) +
                           " semaphores, not " + std::to_string(kSemaphoreCount) +
                           ": it is not a region's set");
    return std::nullopt;
  }
  // One at a time: GETALL writes as many values as the set under this id has by then, and the
  // id may name another set since IPC_STAT looked. The values read around the copy of the area
  // are compared, so a look still shows one moment.
  std::array<int, kSemaphoreCount> values{};
  for (int i = 0; i < kSemaphoreCount; ++i) {
    values[i] = semctl(semId, i, GETVAL);
    if (values[i] == -1) {
      state.errors.push_back(failure("semctl GETVAL"));
      return std::nullopt;
    }
  }
  SemaphoreSetState set;
  set.id = semId;
  set.ownership = ownership_of(info.sem_perm);
  set.changed = info.sem_ctime;
  set.lastOperation = info.sem_otime;
  for (int i = 0; i < kSemaphoreCount; ++i) {
    set.semaphores[i].value = static_cast<unsigned>(values[i]);
  }
  const bool recorded = set.set_up();
  for (int i = 0; i < kSemaphoreCount; ++i) {
    const int waiters = semctl(semId, i, GETNCNT);
    const int last = semctl(semId, i, GETPID);
    if (waiters == -1 || last == -1) {
      state.errors.push_back(failure("semctl GETNCNT/GETPID"));
      return std::nullopt;
    }
    set.semaphores[i].waiters = waiters;
    set.semaphores[i].last = process(last, recorded);
  }
  return set;
}

// SEMA_LIB_MGR for the length of an attachment: registration creates and attaches and
// unregistration detaches and removes under it, so while it is held here this tool's attachment
// can never be the one that keeps an unregistration from removing the segment. It is only ever
// taken without waiting, and with undo, so a killed tool gives it back.
class RegistrationLock {
 public:
  explicit RegistrationLock(int semId) : semId_(semId) {
    for (int i = 0; i < kRegistrationLockTries && !held_; ++i) {
      if (i > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      held_ = change(-1, IPC_NOWAIT);
    }
  }
  ~RegistrationLock() {
    if (held_) {
      static_cast<void>(change(1, 0));  // with undo, the kernel gives it back even if this fails
    }
  }
  RegistrationLock(const RegistrationLock&) = delete;
  RegistrationLock& operator=(const RegistrationLock&) = delete;
  RegistrationLock(RegistrationLock&&) = delete;
  RegistrationLock& operator=(RegistrationLock&&) = delete;

  [[nodiscard]] bool held() const { return held_; }

 private:
  [[nodiscard]] bool change(short by, short flags) const {
    sembuf operation{SEMA_LIB_MGR, by, static_cast<short>(flags | SEM_UNDO)};
    return semop(semId_, &operation, 1) == 0;
  }

  int semId_;
  bool held_ = false;
};

// The kernel's bookkeeping of the segment, read before this tool's own attachment changes it.
std::optional<SegmentState> read_segment_facts(RegionState& state, int shmId) {
  shmid_ds info{};
  if (shmctl(shmId, IPC_STAT, &info) == -1) {
    state.errors.push_back(failure("shmctl IPC_STAT"));
    return std::nullopt;
  }
  const bool everAttached = info.shm_atime != 0 || info.shm_dtime != 0;
  return SegmentState{shmId,
                      info.shm_segsz,
                      static_cast<unsigned long>(info.shm_nattch),
                      process(info.shm_cpid, true),
                      process(info.shm_lpid, everAttached),
                      ownership_of(info.shm_perm)};
}

struct Detach {
  void operator()(void* base) const { shmdt(base); }
};

// A copy of the management area, attached read-only for no longer than the copy takes.
std::optional<LIB_SHARED_MEM_IFACE_MANAGMENT> copy_management(RegionState& state,
                                                              const SegmentState& segment) {
  if (segment.size < LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE) {
    state.errors.push_back("the segment has " + std::to_string(segment.size) +
                           " bytes, less than a management area: it is not a region's segment");
    return std::nullopt;
  }
  void* base = shmat(segment.id, nullptr, SHM_RDONLY);
  if (reinterpret_cast<std::intptr_t>(base) == -1) {  // shmat's (void*)-1
    state.errors.push_back(failure("shmat (read-only)"));
    return std::nullopt;
  }
  const std::unique_ptr<void, Detach> attachment(base);
  LIB_SHARED_MEM_IFACE_MANAGMENT area{};
  std::memcpy(&area, base, sizeof area);
  return area;
}

// The segment's facts, the area and its dump, with SEMA_LIB_MGR held where it can be had.
void read_segment(RegionState& state) {
  int shmId = shmget(state.key, 0, 0);
  std::optional<RegistrationLock> lock;
  if (shmId != -1 && state.set) {
    lock.emplace(state.set->id);
    state.readUnderRegistrationLock = lock->held();
    shmId = shmget(state.key, 0, 0);  // it may have gone, or been made anew, meanwhile
  }
  if (shmId == -1) {
    if (errno != ENOENT) {
      state.errors.push_back(failure("shmget"));
    }
    return;
  }
  state.segment = read_segment_facts(state, shmId);
  if (state.segment) {
    state.management = copy_management(state, *state.segment);
    if (state.set) {
      state.record = read_record(state);
    }
  }
  lock.reset();
  if (state.management) {
    write_full_dump(state, *state.management);
  }
}

// Values, waiters and last pids, but not the last pid of SEMA_LIB_MGR, which this tool's own
// take and give back of it changes.
bool same_semaphores(const SemaphoreSetState& a, const SemaphoreSetState& b) {
  for (int i = 0; i < kSemaphoreCount; ++i) {
    const SemaphoreState& x = a.semaphores[i];
    const SemaphoreState& y = b.semaphores[i];
    if (x.value != y.value || x.waiters != y.waiters ||
        (i != SEMA_LIB_MGR && x.last.pid != y.last.pid)) {
      return false;
    }
  }
  return true;
}

// One look: values, area, values again. True if the values stayed as they were.
bool look(RegionState& state) {
  // No IPC_CREAT: an object that does not exist stays that way.
  const int semId = semget(state.key, 0, 0);
  if (semId != -1) {
    state.set = read_semaphores(state, semId);
  } else if (errno != ENOENT) {
    state.errors.push_back(failure("semget"));
  }
  read_segment(state);
  if (!state.segment && state.set) {
    state.dump = semaphore_values_dump(state.set->id);
  }
  if (!state.set) {
    return true;
  }
  RegionState again;
  const std::optional<SemaphoreSetState> after = read_semaphores(again, state.set->id);
  return after && same_semaphores(*state.set, *after);
}

// The pids this tool's own earlier look left, replaced by what that look found; whether those
// processes run is asked again.
void show_what_was_there_before(RegionState& state, const RegionState& earlier) {
  const pid_t self = getpid();
  const auto replace = [&](ProcessRef& now, const ProcessRef& before) {
    if (now.pid == self) {
      now = process(before.pid, before.recorded);
    }
  };
  if (state.segment && earlier.segment && state.segment->id == earlier.segment->id) {
    replace(state.segment->lastAttach, earlier.segment->lastAttach);
  }
  if (state.set && earlier.set && state.set->id == earlier.set->id) {
    replace(state.set->semaphores[SEMA_LIB_MGR].last, earlier.set->semaphores[SEMA_LIB_MGR].last);
  }
}

}  // namespace

bool SemaphoreSetState::set_up() const {
  return lastOperation != 0 ||
         std::ranges::any_of(semaphores, [](const SemaphoreState& s) { return s.value != 0; });
}

RegionState read_region(const Region& region, const RegionState* earlier) {
  RegionState state;
  std::optional<RegionState> first;
  for (int i = 0; i < kTries; ++i) {
    state = RegionState{};
    state.region = region;
    state.key = ftok(key_path(), region.id);
    if (state.key == -1) {
      const int error = errno;
      state.errors.push_back(failure(std::string("ftok on ") + key_path(), error));
      return state;
    }
    const bool agreed = look(state);
    if (earlier != nullptr) {
      show_what_was_there_before(state, *earlier);
    } else if (first) {
      show_what_was_there_before(state, *first);
    } else {
      first = state;
    }
    if (agreed) {
      return state;
    }
  }
  state.consistent = false;
  return state;
}

}  // namespace zrqsm_tool
