#include "region_reader.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifndef ZRQSM_KEY_PATH
#error "ZRQSM_KEY_PATH must be the key path the library was built with"
#endif

namespace zrqsm_tool {
namespace {

// The caller defines semun for semctl (see semctl(2)).
union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

std::string failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string failure(const char* what) { return failure(what, errno); }

ProcessRef process(pid_t pid) { return {pid, liveness_of(pid)}; }

// A key whose objects were made by someone else could carry a set of another size; reading five
// values from it would overrun, so its size is checked first.
bool read_semaphores(RegionState& state, int semId) {
  semid_ds info{};
  semun arg{};
  arg.buf = &info;
  if (semctl(semId, 0, IPC_STAT, arg) == -1) {
    state.errors.push_back(failure("semctl IPC_STAT"));
    return false;
  }
  if (info.sem_nsems != static_cast<unsigned long>(kSemaphoreCount)) {
    state.errors.push_back("the semaphore set has " + std::to_string(info.sem_nsems) +
                           " semaphores, not " + std::to_string(kSemaphoreCount) +
                           ": it is not a region's set");
    return false;
  }
  std::array<unsigned short, kSemaphoreCount> values{};
  arg.array = values.data();
  if (semctl(semId, 0, GETALL, arg) == -1) {
    state.errors.push_back(failure("semctl GETALL"));
    return false;
  }
  SemaphoreSetState set;
  set.id = semId;
  for (int i = 0; i < kSemaphoreCount; ++i) {
    const int waiters = semctl(semId, i, GETNCNT);
    const int last = semctl(semId, i, GETPID);
    if (waiters == -1 || last == -1) {
      state.errors.push_back(failure("semctl GETNCNT/GETPID"));
      return false;
    }
    set.semaphores[i] = {values[i], waiters, process(last)};
  }
  state.set = set;
  return true;
}

// The kernel's bookkeeping of the segment, read before this tool's own attachment changes it.
bool read_segment_facts(RegionState& state, int shmId) {
  shmid_ds info{};
  if (shmctl(shmId, IPC_STAT, &info) == -1) {
    state.errors.push_back(failure("shmctl IPC_STAT"));
    return false;
  }
  state.segment = SegmentState{shmId, info.shm_segsz, static_cast<unsigned long>(info.shm_nattch),
                               process(info.shm_cpid), process(info.shm_lpid)};
  return true;
}

struct Detach {
  void operator()(void* base) const { shmdt(base); }
};

// Runs `write` on a memory stream and returns what it wrote.
template <class Write>
std::string captured(Write write) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  if (stream == nullptr) {
    return {};
  }
  write(stream);
  std::fclose(stream);
  std::string result(text, size);
  std::free(text);
  return result;
}

// Dumps the region with the library's own full dump through a handle made here: it points at a
// read-only attachment, which is enough because a dump only reads.
void read_management(RegionState& state) {
  const SegmentState& segment = *state.segment;
  if (segment.size < LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE) {
    state.errors.push_back("the segment has " + std::to_string(segment.size) +
                           " bytes, less than a management area: it is not a region's segment");
    return;
  }
  void* base = shmat(segment.id, nullptr, SHM_RDONLY);
  if (reinterpret_cast<std::intptr_t>(base) == -1) {  // shmat's (void*)-1
    state.errors.push_back(failure("shmat (read-only)"));
    return;
  }
  const std::unique_ptr<void, Detach> attachment(base);
  auto* area = static_cast<LIB_SHARED_MEM_IFACE_MANAGMENT*>(base);

  LIB_SHARED_MEM_IFACE_HANDLE handle{};
  handle.pData = static_cast<char*>(base) + LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE;
  handle.projId = state.region.id;
  handle.size = static_cast<std::uint32_t>(segment.size - LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE);
  handle.semId = state.set ? state.set->id : -1;
  handle.shmId = segment.id;
  handle.pManagment = area;
  state.dump = captured([&](FILE* stream) {
    zrq_shared_memory_interface_write_statistic_and_debuginfos(&handle, stream);
  });
  state.management = *area;
}

}  // namespace

const char* key_path() { return ZRQSM_KEY_PATH; }

Liveness liveness_of(pid_t pid) {
  if (pid <= 0) {
    return Liveness::None;
  }
  return kill(pid, 0) == -1 && errno == ESRCH ? Liveness::Gone : Liveness::Running;
}

RegionState read_region(const Region& region) {
  RegionState state;
  state.region = region;
  state.key = ftok(key_path(), region.id);
  if (state.key == -1) {
    const int error = errno;
    state.errors.push_back(failure(std::string("ftok on ") + key_path(), error));
    return state;
  }
  // No IPC_CREAT: an object that does not exist stays that way.
  const int semId = semget(state.key, 0, 0);
  if (semId != -1) {
    read_semaphores(state, semId);
  } else if (errno != ENOENT) {
    state.errors.push_back(failure("semget"));
  }
  const int shmId = shmget(state.key, 0, 0);
  if (shmId != -1) {
    if (read_segment_facts(state, shmId)) {
      read_management(state);
    }
  } else if (errno != ENOENT) {
    state.errors.push_back(failure("shmget"));
  }
  if (!state.segment && state.set) {
    state.dump = captured([&](FILE* stream) {
      zrq_shared_memory_interface_write_semvalues_file(state.set->id, stream);
    });
  }
  return state;
}

}  // namespace zrqsm_tool
