// Registration: creating and finding a region's objects, the handle, and every refusal.
#include "ipc/semctl_argument.hpp"
#include "lock_scenario.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace zrqsm_test;

namespace {

using Handle = LIB_SHARED_MEM_IFACE_HANDLE;
using AreaImage = std::array<unsigned char, LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE>;

constexpr std::array<int, 5> kAllOnes = {1, 1, 1, 1, 1};

std::string line(const std::string& text) { return kTag + text; }

AreaImage image_of(const LIB_SHARED_MEM_IFACE_MANAGMENT* area) {
  AreaImage image{};
  std::memcpy(image.data(), area, image.size());
  return image;
}

// What a newly created region's management area holds: zeros, except that every trace record,
// writer and reader alike, has all four semas bytes at TRACE_NO_SEMA.
AreaImage fresh_area_image() {
  LIB_SHARED_MEM_IFACE_MANAGMENT area{};
  for (auto& record : area.writerInfos) {
    std::memset(record.semas, TRACE_NO_SEMA, sizeof record.semas);
  }
  for (auto& record : area.readerInfos) {
    std::memset(record.semas, TRACE_NO_SEMA, sizeof record.semas);
  }
  return image_of(&area);
}

unsigned semaphore_set_mode(int semId) {
  semid_ds status{};
  return semctl(semId, 0, IPC_STAT, zrqsm::SemctlArgument{.buf = &status}) == 0
             ? status.sem_perm.mode & 0777U
             : 0U;
}

unsigned segment_mode(int shmId) {
  shmid_ds status{};
  return shmctl(shmId, IPC_STAT, &status) == 0 ? status.shm_perm.mode & 0777U : 0U;
}

unsigned char* base_of(const Handle* handle) {
  return reinterpret_cast<unsigned char*>(handle->pManagment);
}

// A byte pattern that no initialisation writes.
void fill_pattern(void* memory, std::size_t bytes, unsigned seed) {
  auto* p = static_cast<unsigned char*>(memory);
  for (std::size_t i = 0; i < bytes; ++i) {
    p[i] = static_cast<unsigned char>(seed + 7 * i);
  }
}

bool has_pattern(const void* memory, std::size_t bytes, unsigned seed) {
  std::vector<unsigned char> expected(bytes);
  fill_pattern(expected.data(), bytes, seed);
  return std::memcmp(memory, expected.data(), bytes) == 0;
}

}  // namespace

// --- Creation --------------------------------------------------------------------------------

struct FirstRegistrationCase {
  std::int32_t projId;
  std::uint32_t size;
};

void PrintTo(const FirstRegistrationCase& c, std::ostream* os) {
  *os << "region " << c.projId << ", size " << c.size;
}

class FirstRegistration : public testing::TestWithParam<FirstRegistrationCase> {};

TEST_P(FirstRegistration, CreatesBothObjectsUnderTheRegionKeyWithAFreshManagementArea) {
  const auto [projId, size] = GetParam();
  CapturedLog log;
  Handle* handle = zrq_shared_memory_interface_register(projId, size);
  ASSERT_NE(handle, nullptr) << log.text();

  EXPECT_EQ(handle->created, 1);
  EXPECT_EQ(handle->projId, projId);
  EXPECT_EQ(handle->size, size);
  EXPECT_EQ(handle->readerLocks, 0);
  EXPECT_EQ(static_cast<unsigned char*>(handle->pData), base_of(handle) + 1344);
  // Peers built elsewhere find the objects by the key alone.
  EXPECT_EQ(find_semaphore_set(projId), handle->semId);
  EXPECT_EQ(find_segment(projId), handle->shmId);
  EXPECT_EQ(segment_size(handle->shmId), std::size_t{size} + 1344U);
  EXPECT_EQ(semaphore_values(handle->semId), kAllOnes);
  EXPECT_EQ(semaphore_set_mode(handle->semId), kIpcMode);
  EXPECT_EQ(segment_mode(handle->shmId), kIpcMode);
  EXPECT_EQ(image_of(handle->pManagment), fresh_area_image());
  // The program's own stream is used, not replaced by the console.
  EXPECT_TRUE(log.still_open());

  zrq_shared_memory_interface_unregister(handle);
  EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Regions, FirstRegistration,
                         testing::Values(FirstRegistrationCase{LIB_SHARED_MEM_IFACE_REGION_1, 1},
                                         FirstRegistrationCase{LIB_SHARED_MEM_IFACE_REGION_2, 4096},
                                         FirstRegistrationCase{LIB_SHARED_MEM_IFACE_REGION_3,
                                                               65536}),
                         [](const auto& info) {
                           return "Region" + std::to_string(info.index + 1) + "Size" +
                                  std::to_string(info.param.size);
                         });

TEST(Registration, TheThreeRegionsHaveObjectsOfTheirOwn) {
  CapturedLog log;
  std::array<Handle*, 3> handles{};
  const std::array<std::int32_t, 3> regions = {
      LIB_SHARED_MEM_IFACE_REGION_1, LIB_SHARED_MEM_IFACE_REGION_2, LIB_SHARED_MEM_IFACE_REGION_3};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    handles[i] = zrq_shared_memory_interface_register(regions[i], 64);
    ASSERT_NE(handles[i], nullptr) << log.text();
    EXPECT_EQ(handles[i]->created, 1) << regions[i];
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    for (std::size_t j = i + 1; j < handles.size(); ++j) {
      EXPECT_NE(handles[i]->semId, handles[j]->semId);
      EXPECT_NE(handles[i]->shmId, handles[j]->shmId);
    }
  }
  for (Handle* handle : handles) {
    zrq_shared_memory_interface_unregister(handle);
  }
  EXPECT_EQ(log.text(), "");
}

// --- Finding an existing region --------------------------------------------------------------

// A later registration, in this process or another, must reach the same data and leave the
// management area as the users of the region left it; re-initialising it would wipe their locks
// and statistics.
TEST(Registration, LaterRegistrationsShareTheDataAndLeaveTheManagementAreaAlone) {
  constexpr std::uint32_t kSize = 256;
  CapturedLog log;
  Handle* first = zrq_shared_memory_interface_register(kRegion, kSize);
  ASSERT_NE(first, nullptr) << log.text();
  fill_pattern(first->pData, kSize, 1);
  fill_pattern(first->pManagment, LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE, 2);
  const AreaImage areaBefore = image_of(first->pManagment);

  // 0 when the later registration saw everything as it should; else which check failed.
  const auto register_again = [&]() -> int {
    Handle* later = zrq_shared_memory_interface_register(kRegion, kSize);
    if (later == nullptr) {
      return 1;
    }
    int failed = 0;
    if (later->created != 0) {
      failed = 2;
    } else if (later->shmId != first->shmId || later->semId != first->semId) {
      failed = 3;
    } else if (static_cast<unsigned char*>(later->pData) != base_of(later) + 1344) {
      failed = 4;
    } else if (!has_pattern(later->pData, kSize, 1)) {
      failed = 5;
    } else if (image_of(later->pManagment) != areaBefore) {
      failed = 6;
    }
    zrq_shared_memory_interface_unregister(later);
    return failed;
  };
  EXPECT_EQ(register_again(), 0) << "same process";
  EXPECT_EQ(run_in_child(register_again), kChildPassed) << "other process";

  EXPECT_EQ(image_of(first->pManagment), areaBefore);
  EXPECT_EQ(semaphore_values(first->semId), kAllOnes);
  zrq_shared_memory_interface_unregister(first);
  EXPECT_EQ(log.text(), "");
}

// A later registration may ask for less than the segment holds, never for more.
struct LaterSizeCase {
  std::uint32_t request;
  bool fits;
};

void PrintTo(const LaterSizeCase& c, std::ostream* os) {
  *os << c.request << (c.fits ? " fits" : " too large");
}

class LaterRegistrationSize : public testing::TestWithParam<LaterSizeCase> {};

TEST_P(LaterRegistrationSize, FitsTheExistingSegmentOrFailsAtTheSegmentStep) {
  constexpr std::uint32_t kCreatedSize = 4096;
  const auto [request, fits] = GetParam();
  CapturedLog log;
  Handle* first = zrq_shared_memory_interface_register(kRegion, kCreatedSize);
  ASSERT_NE(first, nullptr) << log.text();
  fill_pattern(first->pData, kCreatedSize, 3);

  Handle* later = zrq_shared_memory_interface_register(kRegion, request);
  if (fits) {
    ASSERT_NE(later, nullptr) << log.text();
    EXPECT_EQ(later->size, request);
    EXPECT_EQ(later->created, 0);
    EXPECT_TRUE(has_pattern(later->pData, request, 3));
    EXPECT_EQ(log.text(), "");
    zrq_shared_memory_interface_unregister(later);
  } else {
    EXPECT_EQ(later, nullptr);
    EXPECT_EQ(log.text(),
              line("shmget failed!\n") + line("zrq_shared_memory_interface_init failed: rc=-2\n"));
  }
  // Either way the segment keeps its size and the first handle its data.
  EXPECT_EQ(segment_size(first->shmId), kCreatedSize + 1344U);
  EXPECT_EQ(segment_attachments(first->shmId), 1U);
  EXPECT_TRUE(has_pattern(first->pData, kCreatedSize, 3));
  // Unregistering would wait for good on a SEMA_LIB_MGR that was not signalled again.
  ASSERT_EQ(semaphore_values(first->semId), kAllOnes);
  zrq_shared_memory_interface_unregister(first);
}

INSTANTIATE_TEST_SUITE_P(Requests, LaterRegistrationSize,
                         testing::Values(LaterSizeCase{1, true}, LaterSizeCase{4096, true},
                                         LaterSizeCase{4097, false}, LaterSizeCase{65536, false}),
                         [](const auto& info) {
                           return "Request" + std::to_string(info.param.request);
                         });

// --- Refusals ---------------------------------------------------------------------------------

struct RefusalCase {
  const char* what;
  std::int32_t projId;
  std::uint32_t size;
  const char* line;
};

constexpr const char* kInvalidRegion = "Invalid proj_id\n!";
constexpr const char* kZeroSize = "Size must be greater than zero!\n";
constexpr const char* kTooLarge = "Size too large!\n";
constexpr std::uint32_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

const RefusalCase kRefusals[] = {
    {"ProjIdZero", 0, 4096, kInvalidRegion},
    {"ProjIdNextToRegion1", LIB_SHARED_MEM_IFACE_REGION_1 + 1, 4096, kInvalidRegion},
    {"ProjIdNegated", -LIB_SHARED_MEM_IFACE_REGION_1, 4096, kInvalidRegion},
    // ftok keeps only the low byte, so these would make region 1's and region 2's keys.
    {"ProjIdRegion1LowByte", LIB_SHARED_MEM_IFACE_REGION_1 & 0xFF, 4096, kInvalidRegion},
    {"ProjIdRegion2LowByteHigher", LIB_SHARED_MEM_IFACE_REGION_2 + 256, 4096, kInvalidRegion},
    {"ProjIdCheckedBeforeSize", 0, 0, kInvalidRegion},
    {"SizeZero", LIB_SHARED_MEM_IFACE_REGION_1, 0, kZeroSize},
    {"SizeZeroRegion3", LIB_SHARED_MEM_IFACE_REGION_3, 0, kZeroSize},
    // size + 1344 must fit in 32 bits.
    {"SizeFirstTooLarge", LIB_SHARED_MEM_IFACE_REGION_1, kMaxSize - 1343, kTooLarge},
    {"SizeMax", LIB_SHARED_MEM_IFACE_REGION_2, kMaxSize, kTooLarge},
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, WritesOneLineAndTouchesNoIpcObject) {
  const RefusalCase& refusal = GetParam();
  CapturedLog log;
  EXPECT_EQ(zrq_shared_memory_interface_register(refusal.projId, refusal.size), nullptr);
  EXPECT_EQ(log.text(), line(refusal.line));
  EXPECT_EQ(ipc_object_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Refusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.what); });

// Failed registrations count towards the registrations the log stays open for, so the last
// unregistration of the live handles leaves the stream open.
TEST(Registration, AFailedRegistrationKeepsTheLogOpenPastTheLastUnregistration) {
  {
    CapturedLog log;
    zrq_shared_memory_interface_unregister(zrq_shared_memory_interface_register(kRegion, 64));
    EXPECT_FALSE(log.still_open()) << "without a failure the last unregistration closes it";
  }
  CapturedLog log;
  EXPECT_EQ(zrq_shared_memory_interface_register(kRegion, 0), nullptr);
  Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(handle, nullptr) << log.text();
  zrq_shared_memory_interface_unregister(handle);
  EXPECT_TRUE(log.still_open());
  EXPECT_EQ(log.text(), line(kZeroSize));
}

// --- The console -----------------------------------------------------------------------------

namespace {

int g_exitHandlerFd = -1;

void report_exit_handler_ran() {
  const char byte = 1;
  if (write(g_exitHandlerFd, &byte, 1) != 1) {
    _exit(kChildCannotReport);
  }
}

}  // namespace

// Without a stream of the program's own the log goes to /dev/console; a process that may not
// open it ends through exit() with status 5, before its arguments are looked at.
TEST(Registration, ConsoleThatCannotBeOpenedEndsTheProcessWithStatus5) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to become an unprivileged user";
  }
  constexpr int kCannotDropPrivileges = 90;
  constexpr int kConsoleWritable = 91;
  constexpr int kRegistrationReturned = 92;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int status = run_in_child([&] {
    close(fds[0]);
    g_exitHandlerFd = fds[1];
    std::atexit(report_exit_handler_ran);
    g_LIB_SHARED_MEM_IFACE_LoggingFD = nullptr;
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      return kCannotDropPrivileges;
    }
    if (access("/dev/console", W_OK) == 0) {
      return kConsoleWritable;
    }
    zrq_shared_memory_interface_register(0, 0);
    return kRegistrationReturned;
  });
  close(fds[1]);
  char byte = 0;
  const bool handlerRan = read(fds[0], &byte, 1) == 1;
  close(fds[0]);
  if (status == kCannotDropPrivileges || status == kConsoleWritable) {
    GTEST_SKIP() << "user 65534 cannot be used or may write /dev/console (status " << status << ")";
  }
  EXPECT_EQ(status, 5);
  EXPECT_TRUE(handlerRan) << "the process must end through exit(), running its exit handlers";
}

// --- Concurrency -----------------------------------------------------------------------------

// Processes released together race on creating the set and the segment; exactly one creates.
// Each keeps its registration until all have registered, so no segment is removed in between.
TEST(Registration, OfProcessesRegisteringAtOnceExactlyOneCreatesTheRegion) {
  constexpr int kProcesses = 8;
  constexpr int kCreated = 11;
  constexpr int kOpened = 10;
  CapturedLog log;
  Gate start;
  Gate release;
  int registered[2];
  ASSERT_EQ(pipe(registered), 0);
  std::vector<pid_t> children;
  children.reserve(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(start_child([&] {
      close(registered[0]);
      if (!start.wait()) {
        return kChildNotPrepared;
      }
      Handle* handle = zrq_shared_memory_interface_register(kRegion, 512);
      const char byte = handle != nullptr ? 1 : 0;
      if (write(registered[1], &byte, 1) != 1 || !release.wait() || handle == nullptr) {
        return 2;
      }
      const int result = handle->created == 1 ? kCreated : kOpened;
      zrq_shared_memory_interface_unregister(handle);
      return log.text().empty() ? result : 3;
    }));
  }
  close(registered[1]);
  start.open();
  int reports = 0;
  char byte = 0;
  while (reports < kProcesses && read(registered[0], &byte, 1) == 1) {
    ++reports;
  }
  close(registered[0]);
  release.open();

  int created = 0;
  for (const pid_t child : children) {
    const int status = wait_child(child);
    EXPECT_TRUE(status == kCreated || status == kOpened) << "status " << status;
    created += status == kCreated ? 1 : 0;
  }
  EXPECT_EQ(reports, kProcesses);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(semaphore_values(find_semaphore_set()), kAllOnes);
}

// --- Objects that others left broken or planted --------------------------------------------

namespace {

// A set made under the region's key by someone other than the library, every semaphore at `value`.
int plant_set(int semaphores, unsigned short value) {
  const int semId = semget(region_key(), semaphores, IPC_CREAT | IPC_EXCL | 0666);
  std::vector<unsigned short> values(static_cast<std::size_t>(semaphores), value);
  if (semId == -1 || semctl(semId, 0, SETALL, zrqsm::SemctlArgument{.array = values.data()}) != 0) {
    std::abort();
  }
  return semId;
}

std::string init_failed_line() { return line("zrq_shared_memory_interface_init failed: rc=-1\n"); }

std::string set_line(int semId, const std::string& rest) {
  return line("Semaphore set " + std::to_string(semId) + rest);
}

struct PlantedSetCase {
  int semaphores;
  const char* line;  // after the tag and the set id; empty: the line of a set semget refuses
};

void PrintTo(const PlantedSetCase& c, std::ostream* os) { *os << c.semaphores << " semaphores"; }

class PlantedSet : public testing::TestWithParam<PlantedSetCase> {};

}  // namespace

// Every reader of the values reads five; a larger set must not be taken for the region's.
TEST_P(PlantedSet, OfAnotherSizeIsRefusedAndLeftAlone) {
  const PlantedSetCase& c = GetParam();
  const int semId = plant_set(c.semaphores, 7);
  CapturedLog log;
  EXPECT_EQ(zrq_shared_memory_interface_register(kRegion, 64), nullptr);
  const std::string refusal =
      *c.line == '\0' ? line(std::string("semget failed: ") + std::strerror(EINVAL) + "\n")
                      : set_line(semId, c.line);
  EXPECT_EQ(log.text(), refusal + init_failed_line());
  EXPECT_EQ(find_segment(), -1);
  EXPECT_EQ(semctl(semId, c.semaphores - 1, GETVAL), 7);
  EXPECT_EQ(semctl(semId, 0, GETVAL), 7);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlantedSet,
                         testing::Values(PlantedSetCase{4, ""},
                                         PlantedSetCase{6, " has 6 semaphores instead of 5!\n"},
                                         PlantedSetCase{64, " has 64 semaphores instead of 5!\n"}),
                         [](const auto& info) {
                           return std::to_string(info.param.semaphores) + "Semaphores";
                         });

namespace {

// What a process that died inside the lock left in the management area.
enum class DiedInside { reader, writer };

void PrintTo(DiedInside d, std::ostream* os) {
  *os << (d == DiedInside::reader ? "reader" : "writer");
}

class NewSetOverALiveSegment : public testing::TestWithParam<DiedInside> {};

// A child registers and dies holding a read or the write lock, as a crash would: nothing of it
// is given back or freed. Its exit status: killed by SIGKILL once it holds the lock.
int die_inside(bool reader) {
  return run_in_child([reader] {
    Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
    const std::int32_t locked =
        reader ? zrq_shared_memory_interface_reader_lock(handle, "died inside")
               : zrq_shared_memory_interface_writer_lock(handle, "died inside");
    if (locked == ZRQSM_OK) {
      raise(SIGKILL);
    }
    return kChildNotPrepared;
  });
}

}  // namespace

// The set alone went (an operator's ipcrm -s, or systemd's RemoveIPC) while this process kept the
// segment attached. Nobody can hold a semaphore of the new set, so the registration that makes it
// puts the counts and the trace's held semaphores to rest, and keeps the data and the statistics.
TEST_P(NewSetOverALiveSegment, PutsTheLockAtRestAndKeepsDataAndStatistics) {
  CapturedLog log;
  Handle* keeper = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(keeper, nullptr) << log.text();
  fill_pattern(keeper->pData, 64, 5);
  const bool reader = GetParam() == DiedInside::reader;
  ASSERT_EQ(die_inside(reader), 128 + SIGKILL);
  LIB_SHARED_MEM_IFACE_MANAGMENT& area = *keeper->pManagment;
  const LIB_SHARED_MEM_IFACE_STATS stats = area.stats;
  ASSERT_EQ(area.readerCount + area.writerActive, 1U);
  ASSERT_EQ(semctl(keeper->semId, 0, IPC_RMID), 0);

  Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(handle, nullptr) << log.text();
  EXPECT_EQ(handle->created, 0);
  EXPECT_EQ(handle->shmId, keeper->shmId);
  EXPECT_EQ(area.readerCount, 0U);
  EXPECT_EQ(area.writerActive, 0U);
  EXPECT_EQ(std::memcmp(&area.stats, &stats, sizeof stats), 0);
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO& record =
      reader ? area.readerInfos[0] : area.writerInfos[0];
  EXPECT_STREQ(record.callerName, "died inside");
  EXPECT_EQ(record.lockCnt, 1U);
  for (const auto& r : area.writerInfos) {
    EXPECT_EQ(std::memcmp(r.semas, "\xff\xff\xff\xff", 4), 0);
  }
  for (const auto& r : area.readerInfos) {
    EXPECT_EQ(std::memcmp(r.semas, "\xff\xff\xff\xff", 4), 0);
  }
  EXPECT_TRUE(has_pattern(handle->pData, 64, 5));
  EXPECT_EQ(semaphore_values(handle->semId), kAllOnes);

  // On the old counts a first reader would skip the room, and a try-lock would be refused.
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle, "reader"), ZRQSM_OK);
  EXPECT_EQ(semaphore_values(handle->semId), (std::array<int, 5>{1, 0, 1, 1, 1}));
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(handle, "reader"), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_try_lock(handle, "writer"), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(handle, "writer"), ZRQSM_OK);
  EXPECT_EQ(semaphore_values(handle->semId), kAllOnes);
  zrq_shared_memory_interface_unregister(handle);
  zrq_shared_memory_interface_unregister(keeper);
}

INSTANTIATE_TEST_SUITE_P(Holders, NewSetOverALiveSegment,
                         testing::Values(DiedInside::reader, DiedInside::writer),
                         [](const auto& info) {
                           return info.param == DiedInside::reader ? "ReaderDiedInside"
                                                                   : "WriterDiedInside";
                         });

namespace {

class NewSegmentOverAnOldSet : public testing::TestWithParam<DiedInside> {};

}  // namespace

// The other way round: a holder died inside, then the last live process unregistered, which
// removed the segment and the record that knew the dead holder. Nobody is attached to the segment
// the next registration makes, so nobody can be inside a lock call: it puts the lock's semaphores
// to rest, and the region is usable without a recovery.
TEST_P(NewSegmentOverAnOldSet, PutsTheLockSemaphoresAtRest) {
  CapturedLog log;
  Handle* keeper = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(keeper, nullptr) << log.text();
  const bool reader = GetParam() == DiedInside::reader;
  ASSERT_EQ(die_inside(reader), 128 + SIGKILL);
  const int semId = keeper->semId;
  ASSERT_NE(semaphore_values(semId), kAllOnes);
  zrq_shared_memory_interface_unregister(keeper);

  Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
  ASSERT_NE(handle, nullptr) << log.text();
  EXPECT_EQ(handle->created, 1);
  EXPECT_EQ(handle->semId, semId);
  EXPECT_EQ(semaphore_values(handle->semId), kAllOnes);
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock_timed(handle, "writer", 1000), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(handle, "writer"), ZRQSM_OK);
  EXPECT_EQ(semaphore_values(handle->semId), kAllOnes);
  EXPECT_EQ(log.text(), "");
  zrq_shared_memory_interface_unregister(handle);
}

INSTANTIATE_TEST_SUITE_P(Holders, NewSegmentOverAnOldSet,
                         testing::Values(DiedInside::reader, DiedInside::writer),
                         [](const auto& info) {
                           return info.param == DiedInside::reader ? "ReaderDiedInside"
                                                                   : "WriterDiedInside";
                         });

namespace {

// A set on which no operation has completed, as a creator that died after its semget (all 0)
// or right after its SETALL (SEMA_LIB_MGR still taken) leaves it.
class SetNeverSetUp : public testing::TestWithParam<unsigned short> {};

}  // namespace

TEST_P(SetNeverSetUp, IsGivenUpOnAfterABoundedWait) {
  const int semId = plant_set(5, GetParam());
  ASSERT_EQ(semctl(semId, SEMA_LIB_MGR, SETVAL, zrqsm::SemctlArgument{.val = 0}), 0);
  const std::array<int, 5> before = semaphore_values(semId);
  CapturedLog log;
  EXPECT_EQ(zrq_shared_memory_interface_register(kRegion, 64), nullptr);
  EXPECT_EQ(log.text(),
            set_line(semId, " was never set up by its creator!\n") + init_failed_line());
  EXPECT_EQ(find_segment(), -1);
  EXPECT_EQ(semaphore_values(semId), before) << "the set is left for whoever inspects it";
}

INSTANTIATE_TEST_SUITE_P(CreatorDied, SetNeverSetUp, testing::Values(0, 1), [](const auto& info) {
  return info.param == 0 ? "BeforeItsSetall" : "AfterItsSetall";
});

// A creator that is merely slow gets its few system calls' worth of time, and more.
TEST(Registration, WaitsForACreatorThatFinishesSettingUpTheSet) {
  const int semId = plant_set(5, 0);
  ChildProcess child([] {
    CapturedLog log;
    Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
    const bool created = handle != nullptr && handle->created == 1;
    zrq_shared_memory_interface_unregister(handle);
    return created && log.text().empty() ? kChildPassed : kChildFailed;
  });
  usleep(100 * 1000);
  unsigned short setUp[5] = {1, 1, 1, 1, 0};
  ASSERT_EQ(semctl(semId, 0, SETALL, zrqsm::SemctlArgument{.array = setUp}), 0);
  usleep(50 * 1000);
  ASSERT_TRUE(give_semaphore(semId, SEMA_LIB_MGR));
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(semaphore_values(semId), kAllOnes);
}
