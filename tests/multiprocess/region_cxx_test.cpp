// The C++ interface: a region object's registration and unregistration, its locks under the
// standard guards across processes, and the exceptions it throws.
#include "lock_scenario.hpp"
#include "region_cxx17_check.hpp"
#include "region_cxx_plugin.hpp"

#include <zrqsm.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

using namespace zrqsm_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kParent = "parent";
constexpr const char* kChild = "child";

static_assert(noexcept(std::declval<zrqsm::region&>().unlock()));
static_assert(noexcept(std::declval<zrqsm::region&>().unlock_shared()));

class Region : public testing::Test {
 protected:
  [[nodiscard]] const LIB_SHARED_MEM_IFACE_MANAGMENT& area() const {
    return *region_.native_handle()->pManagment;
  }
  [[nodiscard]] int semId() const { return region_.native_handle()->semId; }

  CapturedLog log_;
  zrqsm::region region_{zrqsm::region_id::one, 256, kParent};
};

// What the parent holds under a guard, and what a child's guards then get.
struct GuardCase {
  const char* name;
  bool parentWrites;
  bool childMayRead;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class RegionGuards : public Region, public testing::WithParamInterface<GuardCase> {};

TEST_P(RegionGuards, ExcludeOrShareAcrossProcesses) {
  const GuardCase& c = GetParam();
  std::unique_lock<zrqsm::region> writing(region_, std::defer_lock);
  std::shared_lock<zrqsm::region> reading(region_, std::defer_lock);
  c.parentWrites ? writing.lock() : reading.lock();

  ChildProcess child([this, &c] {
    zrqsm::lock_view view = region_.as(kChild);
    {
      const std::shared_lock<zrqsm::lock_view> shared(view, 100ms);
      if (shared.owns_lock() != c.childMayRead) {
        return kChildFailed;
      }
    }
    // Neither waits: not for the writer, nor for the readers inside.
    const std::unique_lock<zrqsm::lock_view> tried(view, std::try_to_lock);
    const std::unique_lock<zrqsm::lock_view> timed(view, 100ms);
    return tried.owns_lock() || timed.owns_lock() ? kChildFailed : kChildPassed;
  });
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores(0));
  EXPECT_EQ(area().readerCount, c.parentWrites ? 0U : 1U);
  EXPECT_EQ(semas_of(*writer_record(area(), kChild)), (Semas{kNone, kNone, kNone, kNone}));

  c.parentWrites ? writing.unlock() : reading.unlock();
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(area().writerActive, 0U);
}

const GuardCase kGuardCases[] = {
    {"WriteLockExcludesEveryone", true, false},
    {"ReadLockIsShared", false, true},
};

INSTANTIATE_TEST_SUITE_P(, RegionGuards, testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Region, BlockingGuardWaitsForTheHolderInAnotherProcess) {
  std::unique_lock<zrqsm::region> writing(region_);
  ChildProcess child([this] {
    zrqsm::lock_view view = region_.as(kChild);
    const std::scoped_lock<zrqsm::lock_view> lock(view);
    std::memcpy(region_.data().data(), "from the child", 15);
    return kChildPassed;
  });
  ASSERT_TRUE(blocks_on(child, semId(), SEMA_NO_ACCESSING));
  writing.unlock();
  EXPECT_EQ(child.wait(), kChildPassed);

  const std::shared_lock<zrqsm::region> reading(region_);
  EXPECT_STREQ(reinterpret_cast<const char*>(region_.data().data()), "from the child");
  EXPECT_EQ(region_.data().size(), 256U);
}

TEST_F(Region, ScopedLockTakesTwoRegionsAndGivesBothBack) {
  zrqsm::region other(zrqsm::region_id::two, 64, kParent);
  {
    const std::scoped_lock both(region_, other);
    EXPECT_EQ(area().writerActive, 1U);
    EXPECT_EQ(other.native_handle()->pManagment->writerActive, 1U);
  }
  EXPECT_EQ(area().writerActive, 0U);
  EXPECT_EQ(other.native_handle()->pManagment->writerActive, 0U);
  EXPECT_EQ(semaphore_values(other.native_handle()->semId), settled_semaphores());
}

TEST_F(Region, TimedTriesGiveUpNoEarlierThanAskedAndHoldNothing) {
  std::unique_lock<zrqsm::region> writing(region_);
  ChildProcess child([this] {
    zrqsm::lock_view view = region_.as(kChild);
    const auto start = std::chrono::steady_clock::now();
    // A clock that is not steady works too: the tries end by its own reading.
    if (view.try_lock_shared_until(std::chrono::system_clock::now() + 150ms)) {
      return kChildFailed;
    }
    if (std::chrono::steady_clock::now() - start < 150ms) {
      return kChildFailed;
    }
    return view.try_lock_for(0ms) || view.try_lock_shared() ? kChildFailed : kChildPassed;
  });
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(semas_of(*reader_record(area(), kChild)), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(semas_of(*writer_record(area(), kChild)), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores(0));

  // The holder leaves as usual; readers and writers go on.
  writing.unlock();
  EXPECT_TRUE(std::shared_lock<zrqsm::region>(region_, std::try_to_lock).owns_lock());
  EXPECT_TRUE(std::unique_lock<zrqsm::region>(region_, std::try_to_lock).owns_lock());
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
}

// True once the kernel has handed every signal sent to `pid` to its handler: none is pending,
// for the thread or the process. (ThreadSanitizer defers the handler itself, so a flag it sets
// would not show.)
bool no_signal_pending(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) {
    return false;
  }
  char line[256];
  int pendingSets = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long mask = 0;
    if (std::sscanf(line, "SigPnd: %llx", &mask) == 1 ||
        std::sscanf(line, "ShdPnd: %llx", &mask) == 1) {
      pendingSets += mask == 0 ? 1 : 0;
    }
  }
  std::fclose(status);
  return pendingSets == 2;
}

TEST_F(Region, LockSharedWaitsOnThroughSignalsWithoutLineOrCount) {
  // The test holds the turnstile, as a waiting writer would.
  ASSERT_TRUE(take_semaphore(semId(), SEMA_NO_WAITING));
  ChildProcess child([this] {
    handle_sigusr1_without_restart(ignore_signal);
    zrqsm::lock_view view = region_.as(kChild);
    view.lock_shared();
    view.unlock_shared();
    return kChildPassed;
  });
  for (int sent = 1; sent <= 3; ++sent) {
    ASSERT_TRUE(blocks_on(child, semId(), SEMA_NO_WAITING));
    ASSERT_EQ(kill(child.pid(), SIGUSR1), 0);
    ASSERT_TRUE(wait_until([&] { return no_signal_pending(child.pid()); })) << "signal " << sent;
  }
  // Still at the turnstile after every signal, with no line and no count for any of them.
  ASSERT_TRUE(blocks_on(child, semId(), SEMA_NO_WAITING));
  EXPECT_EQ(area().stats.readerAbort, 0U);
  EXPECT_EQ(log_.text(), "");

  ASSERT_TRUE(give_semaphore(semId(), SEMA_NO_WAITING));
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(area().stats.readerLock, 1U);
  EXPECT_EQ(area().stats.readerUnlock, 1U);
}

TEST_F(Region, LocalViewTracesUnderItsOwnName) {
  zrqsm::lock_view view = region_.as("view");
  { const std::lock_guard<zrqsm::lock_view> writing(view); }
  { const std::shared_lock<zrqsm::region> reading(region_); }

  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* viewRecord = writer_record(area(), "view");
  ASSERT_NE(viewRecord, nullptr);
  EXPECT_EQ(viewRecord->lockCnt, 1U);
  EXPECT_EQ(viewRecord->unlockCnt, 1U);
  EXPECT_EQ(writer_record(area(), kParent), nullptr);
  ASSERT_NE(reader_record(area(), kParent), nullptr);
  EXPECT_EQ(reader_record(area(), kParent)->lockCnt, 1U);
}

// Lock calls on a set removed from outside: every one fails for good, so each throws, naming
// the call, the region, the caller and the system's text, with a code that means a removed set.
struct FailingCall {
  const char* name;
  std::function<void(zrqsm::region&)> call;
};

void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.name; }

class RegionSetRemoved : public Region, public testing::WithParamInterface<FailingCall> {};

TEST_P(RegionSetRemoved, LockCallThrowsASemaphoreFailure) {
  ASSERT_EQ(semctl(semId(), 0, IPC_RMID), 0);
  try {
    GetParam().call(region_);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), zrqsm::errc::set_removed);
    EXPECT_EQ(e.code(), std::errc::identifier_removed);
    EXPECT_STREQ(e.code().category().name(), "zrqsm");
    const std::string what = e.what();
    EXPECT_NE(what.find(" of region 20130810 by \"parent\": " + std::string(std::strerror(EINVAL))),
              std::string::npos)
        << what;
  }
  // The error_code& overload reports the same without throwing.
  std::error_code ec;
  static_cast<void>(region_.try_lock_shared(ec));
  EXPECT_EQ(ec, std::errc::identifier_removed);
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(area().writerActive, 0U);
}

const FailingCall kFailingCalls[] = {
    {"Lock", [](zrqsm::region& r) { r.lock(); }},
    {"LockShared", [](zrqsm::region& r) { r.lock_shared(); }},
    {"TryLock", [](zrqsm::region& r) { static_cast<void>(r.try_lock()); }},
    {"TryLockSharedFor", [](zrqsm::region& r) { static_cast<void>(r.try_lock_shared_for(10ms)); }},
    {"TryLockShared", [](zrqsm::region& r) { static_cast<void>(r.try_lock_shared()); }},
};

INSTANTIATE_TEST_SUITE_P(, RegionSetRemoved, testing::ValuesIn(kFailingCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegionRegistration, RefusedRegistrationThrows) {
  const CapturedLog log;
  const struct {
    zrqsm::region_id id;
    std::uint32_t size;
  } refused[] = {{zrqsm::region_id::one, 0}, {static_cast<zrqsm::region_id>(7), 64}};
  for (const auto& r : refused) {
    try {
      const zrqsm::region region(r.id, r.size, kParent);
      ADD_FAILURE() << "registered region " << static_cast<int>(r.id) << " size " << r.size;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), zrqsm::errc::registration_failed);
      EXPECT_STREQ(e.code().category().name(), "zrqsm");
      EXPECT_NE(std::string(e.what()).find("registration of region"), std::string::npos);
    }
  }
  EXPECT_NE(log.text(), "");
}

TEST(RegionRegistration, DestructorUnregisters) {
  const CapturedLog log;
  int shmId = -1;
  {
    const zrqsm::region region(zrqsm::region_id::one, 64, kParent);
    EXPECT_TRUE(region.created());
    shmId = region.native_handle()->shmId;
    EXPECT_EQ(segment_attachments(shmId), 1U);
  }
  // The only registration was the last one out: the segment is gone, the log closed.
  EXPECT_EQ(find_segment(), -1);
  EXPECT_FALSE(log.still_open());
}

// Like the standard mutex types a region stays where it was made; one that must move is held
// through std::optional or std::unique_ptr.
static_assert(!std::is_copy_constructible_v<zrqsm::region>);
static_assert(!std::is_move_constructible_v<zrqsm::region>);
static_assert(!std::is_move_assignable_v<zrqsm::region>);

TEST(RegionRegistration, HeldThroughOptionalOrUniquePtrToMove) {
  const CapturedLog log;
  std::optional<zrqsm::region> first;
  first.emplace(zrqsm::region_id::one, 64, kParent);
  const int shmId = first->native_handle()->shmId;
  EXPECT_TRUE(first->created());

  auto moved = std::make_unique<zrqsm::region>(zrqsm::region_id::two, 64, kParent);
  const std::unique_ptr<zrqsm::region> target = std::move(moved);
  EXPECT_EQ(target->caller(), kParent);
  EXPECT_TRUE(target->try_lock());
  target->unlock();

  // Resetting unregisters: the only registration of region 1 was the last one out.
  EXPECT_EQ(segment_attachments(shmId), 1U);
  first.reset();
  EXPECT_EQ(find_segment(), -1);
  EXPECT_NE(find_segment(LIB_SHARED_MEM_IFACE_REGION_2), -1);
}

TEST_F(Region, Cxx17CodeSharesTheSameRegion) {
  EXPECT_TRUE(write_under_cxx17_guards(region_, "from C++17"));
  EXPECT_EQ(cxx17_data(region_), static_cast<const void*>(region_.data().data()));
  EXPECT_STREQ(reinterpret_cast<const char*>(region_.data().data()), "from C++17");
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
}

// --- Errors ----------------------------------------------------------------------------------

// Each code as the std::errc it means, so portable code can test for it.
TEST(RegionErrors, CodesCompareEqualToTheStandardConditions) {
  const struct {
    zrqsm::errc code;
    std::errc meaning;
  } kMeanings[] = {
      {zrqsm::errc::set_removed, std::errc::identifier_removed},
      {zrqsm::errc::no_permission, std::errc::permission_denied},
      {zrqsm::errc::timed_out, std::errc::timed_out},
      {zrqsm::errc::interrupted, std::errc::interrupted},
      {zrqsm::errc::try_refused, std::errc::device_or_resource_busy},
      {zrqsm::errc::null_handle, std::errc::invalid_argument},
      {zrqsm::errc::no_read_lock, std::errc::operation_not_permitted},
  };
  for (const auto& m : kMeanings) {
    const std::error_code code = m.code;
    EXPECT_EQ(code, m.meaning) << code.message();
    EXPECT_NE(code, std::errc::io_error) << code.message();
  }
  // A failed operation or registration has no standard meaning; it stays its own.
  EXPECT_EQ(std::error_code(zrqsm::errc::semaphore_failed).default_error_condition().category(),
            zrqsm::error_category());
}

// A shared object built with hidden visibility makes its codes with the program's one category.
TEST(RegionErrors, PluginWithHiddenVisibilityMakesTheSameCode) {
  const std::error_code fromPlugin = hidden_plugin_timed_out();
  EXPECT_EQ(&fromPlugin.category(), &zrqsm::error_category());
  EXPECT_EQ(fromPlugin, zrqsm::errc::timed_out);
  EXPECT_EQ(fromPlugin, std::errc::timed_out);
}

TEST_F(Region, SetRemovedWhileLockWaitsThrowsIdentifierRemoved) {
  std::unique_lock<zrqsm::region> writing(region_);
  ChildProcess child([this] {
    try {
      region_.as(kChild).lock();
    } catch (const std::system_error& e) {
      // The system's text is that of the last failed step: the wait's EIDRM, or the EINVAL of
      // giving back what the call held on a set that is gone.
      const std::string what = e.what();
      const bool named = what.find("zrqsm: writer lock of region 20130810 by \"child\": ") == 0 &&
                         (what.find(std::strerror(EIDRM)) != std::string::npos ||
                          what.find(std::strerror(EINVAL)) != std::string::npos);
      return e.code() == std::errc::identifier_removed && named ? kChildPassed : kChildFailed;
    }
    return kChildFailed;
  });
  ASSERT_TRUE(blocks_on(child, semId(), SEMA_NO_ACCESSING));
  ASSERT_EQ(semctl(semId(), 0, IPC_RMID), 0);
  EXPECT_EQ(child.wait(), kChildPassed);
  writing.release();
}

// --- Deadlines -------------------------------------------------------------------------------

// A timed call with a deadline at one end of its clock, or beyond it.
struct DeadlineCase {
  const char* name;
  std::function<bool(const zrqsm::lock_view&)> call;
  bool shared;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

using system_hours = std::chrono::time_point<std::chrono::system_clock, std::chrono::hours>;

// Far deadlines wait as long as they must: until the writer leaves.
const DeadlineCase kFarDeadlines[] = {
    {"ForHoursMax", [](const auto& v) { return v.try_lock_for(std::chrono::hours::max()); }, false},
    {"UntilSteadyMax",
     [](const auto& v) { return v.try_lock_until(std::chrono::steady_clock::time_point::max()); },
     false},
    {"UntilSystemMax",
     [](const auto& v) { return v.try_lock_until(std::chrono::system_clock::time_point::max()); },
     false},
    {"SharedForNanosecondsMax",
     [](const auto& v) { return v.try_lock_shared_for(std::chrono::nanoseconds::max()); }, true},
    {"SharedForHugeDoubleSeconds",
     [](const auto& v) { return v.try_lock_shared_for(std::chrono::duration<double>(1e300)); },
     true},
    {"SharedUntilSystemHoursMax",
     [](const auto& v) { return v.try_lock_shared_until(system_hours::max()); }, true},
    {"SharedUntilSteadyMax",
     [](const auto& v) {
       return v.try_lock_shared_until(std::chrono::steady_clock::time_point::max());
     },
     true},
};

class RegionFarDeadline : public Region, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(RegionFarDeadline, WaitsUntilTheWriterLeaves) {
  std::unique_lock<zrqsm::region> writing(region_);
  ChildProcess child([this] {
    const zrqsm::lock_view view = region_.as(kChild);
    if (!GetParam().call(view)) {
      return kChildGaveUpEarly;
    }
    GetParam().shared ? view.unlock_shared() : view.unlock();
    return kChildPassed;
  });
  ASSERT_TRUE(blocks_on(child, semId(), SEMA_NO_ACCESSING));
  writing.unlock();
  EXPECT_EQ(child.wait(), kChildPassed);
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
}

INSTANTIATE_TEST_SUITE_P(, RegionFarDeadline, testing::ValuesIn(kFarDeadlines),
                         [](const auto& info) { return std::string(info.param.name); });

// Past deadlines make one try: refused while the lock is held, had once it is free.
const DeadlineCase kPastDeadlines[] = {
    {"ForHoursMin", [](const auto& v) { return v.try_lock_for(std::chrono::hours::min()); }, false},
    {"UntilSteadyMin",
     [](const auto& v) { return v.try_lock_until(std::chrono::steady_clock::time_point::min()); },
     false},
    {"UntilSystemHoursMin", [](const auto& v) { return v.try_lock_until(system_hours::min()); },
     false},
    {"SharedForZero", [](const auto& v) { return v.try_lock_shared_for(0ms); }, true},
    {"SharedUntilSystemMin",
     [](const auto& v) {
       return v.try_lock_shared_until(std::chrono::system_clock::time_point::min());
     },
     true},
    {"SharedUntilAnHourAgo",
     [](const auto& v) { return v.try_lock_shared_until(std::chrono::system_clock::now() - 1h); },
     true},
};

class RegionPastDeadline : public Region, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(RegionPastDeadline, MakesOneTry) {
  const zrqsm::lock_view view = region_.as(kChild);
  {
    const std::unique_lock<zrqsm::region> writing(region_);
    EXPECT_FALSE(GetParam().call(view));
    EXPECT_EQ(area().readerCount, 0U);
  }
  ASSERT_TRUE(GetParam().call(view));
  GetParam().shared ? view.unlock_shared() : view.unlock();
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
}

INSTANTIATE_TEST_SUITE_P(, RegionPastDeadline, testing::ValuesIn(kPastDeadlines),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Polling readers -------------------------------------------------------------------------

// Readers that only ever try, all at once: among themselves they are (almost) never refused.
TEST_F(Region, PollingReadersAloneAreAlmostNeverRefused) {
  constexpr int kReaders = 4;
  constexpr int kTries = 2000;
  const SharedMapping<std::atomic<int>> refused;
  std::vector<ChildProcess> readers;
  readers.reserve(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([this, &refused] {
      const zrqsm::lock_view view = region_.as(kChild);
      for (int t = 0; t < kTries; ++t) {
        if (view.try_lock_shared()) {
          view.unlock_shared();
        } else {
          refused->fetch_add(1);
        }
      }
      return kChildPassed;
    });
  }
  for (ChildProcess& reader : readers) {
    EXPECT_EQ(reader.wait(), kChildPassed);
  }
  EXPECT_LT(refused->load() * 100, kReaders * kTries) << refused->load() << " refused";
  EXPECT_EQ(semaphore_values(semId()), settled_semaphores());
  EXPECT_EQ(area().readerCount, 0U);
}

TEST_F(Region, PollingReaderIsRefusedWhileAWriterHoldsOrWaits) {
  const auto tryRead = [this] {
    const zrqsm::lock_view view = region_.as(kChild);
    return view.try_lock_shared() ? kChildFailed : kChildPassed;
  };
  {
    const std::unique_lock<zrqsm::region> writing(region_);
    EXPECT_EQ(run_in_child(tryRead), kChildPassed) << "beside a writer inside";
  }
  // A writer waits for the reader inside, holding the turnstile.
  std::shared_lock<zrqsm::region> reading(region_);
  ChildProcess writer([this] {
    zrqsm::lock_view view = region_.as("writer");
    const std::unique_lock<zrqsm::lock_view> writing(view);
    return kChildPassed;
  });
  ASSERT_TRUE(blocks_on(writer, semId(), SEMA_NO_ACCESSING));
  EXPECT_EQ(run_in_child(tryRead), kChildPassed) << "beside a waiting writer";
  EXPECT_EQ(area().readerCount, 1U);
  reading.unlock();
  EXPECT_EQ(writer.wait(), kChildPassed);
}

// --- Fork ------------------------------------------------------------------------------------

// What a forked child does with the region its parent holds a read lock through.
struct ForkCase {
  const char* name;
  int (*child)(std::unique_ptr<zrqsm::region>& inherited);
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

// The parent's region, where a child's exit handlers reach it too.
std::unique_ptr<zrqsm::region> g_heldRegion;

const ForkCase kForkCases[] = {
    {"DestroysItsCopy",
     [](std::unique_ptr<zrqsm::region>& inherited) {
       inherited.reset();
       return kChildPassed;
     }},
    {"ExitsNormally",
     [](std::unique_ptr<zrqsm::region>& /*inherited*/) -> int {
       std::exit(kChildPassed);  // runs g_heldRegion's destructor
     }},
    {"RegistersAndReadsOnItsOwn",
     [](std::unique_ptr<zrqsm::region>& inherited) {
       {
         zrqsm::region own(zrqsm::region_id::one, 64, kChild);
         const std::shared_lock<zrqsm::region> reading(own);
       }
       inherited.reset();
       return kChildPassed;
     }},
};

class RegionFork : public testing::TestWithParam<ForkCase> {
 protected:
  CapturedLog log_;
};

TEST_P(RegionFork, ChildNeverGivesBackTheParentsReadLock) {
  g_heldRegion = std::make_unique<zrqsm::region>(zrqsm::region_id::one, 64, kParent);
  zrqsm::region& region = *g_heldRegion;
  region.lock_shared();
  const int shmId = region.native_handle()->shmId;

  EXPECT_EQ(run_in_child([] { return GetParam().child(g_heldRegion); }), kChildPassed);
  const LIB_SHARED_MEM_IFACE_MANAGMENT& area = *region.native_handle()->pManagment;
  EXPECT_EQ(area.readerCount, 1U);
  EXPECT_EQ(region.native_handle()->readerLocks, 1);
  EXPECT_EQ(semaphore_values(region.native_handle()->semId), settled_semaphores(0));
  EXPECT_EQ(segment_attachments(shmId), 1U);

  region.unlock_shared();
  EXPECT_EQ(area.readerCount, 0U);
  g_heldRegion.reset();
  EXPECT_EQ(find_segment(), -1);
}

INSTANTIATE_TEST_SUITE_P(, RegionFork, testing::ValuesIn(kForkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The error stream ------------------------------------------------------------------------

// An ordinary user, with no console to log to and no stream set: registration still returns,
// logging to the library's own duplicate of stderr, whether the region lets the user in or not.
struct OrdinaryUserCase {
  const char* name;
  unsigned short setMode;
  bool registers;
};

void PrintTo(const OrdinaryUserCase& c, std::ostream* os) { *os << c.name; }

const OrdinaryUserCase kOrdinaryUserCases[] = {
    {"MayUseTheRegion", 0666, true},
    {"MayNotUseTheRegion", 0600, false},
};

class RegionOrdinaryUser : public Region, public testing::WithParamInterface<OrdinaryUserCase> {};

TEST_P(RegionOrdinaryUser, RegistrationNeverEndsTheProcess) {
  const OrdinaryUserCase& c = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to become an ordinary user";
  }
  semid_ds status{};
  ASSERT_EQ(semctl(semId(), 0, IPC_STAT, &status), 0);
  status.sem_perm.mode = c.setMode;
  ASSERT_EQ(semctl(semId(), 0, IPC_SET, &status), 0);
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);

  const int result = run_in_child([&c, &errors] {
    close(errors[0]);
    if (dup2(errors[1], STDERR_FILENO) == -1) {
      return kChildNotPrepared;
    }
    close(errors[1]);
    g_LIB_SHARED_MEM_IFACE_LoggingFD = nullptr;
    if (setgid(65534) != 0 || setuid(65534) != 0 || access("/dev/console", W_OK) == 0) {
      return kChildCannotRunHere;
    }
    std::error_code ec;
    const zrqsm::region region(zrqsm::region_id::one, 64, kChild, ec);
    const bool asExpected = c.registers
                                ? region.registered() && !ec
                                : !region.registered() && ec == std::errc::permission_denied;
    if (!asExpected) {
      return kChildFailed;
    }
    try {
      const zrqsm::region thrown(zrqsm::region_id::one, 64, kChild);
      return c.registers ? kChildPassed : kChildFailed;
    } catch (const std::system_error& e) {
      return e.code() == zrqsm::errc::no_permission ? kChildPassed : kChildFailed;
    }
  });
  close(errors[1]);
  std::string logged(4096, '\0');
  const ssize_t length = read(errors[0], logged.data(), logged.size());
  close(errors[0]);
  logged.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  if (result == kChildCannotRunHere) {
    GTEST_SKIP() << "user 65534 cannot be used or may write /dev/console";
  }
  EXPECT_EQ(result, kChildPassed);
  EXPECT_EQ(logged, c.registers
                        ? ""
                        : "[LIB_SHARED_MEM_IFACE MAIN][ERR]semget failed: Permission denied\n"
                          "[LIB_SHARED_MEM_IFACE MAIN][ERR]zrq_shared_memory_interface_init "
                          "failed: rc=-1\n"
                          "[LIB_SHARED_MEM_IFACE MAIN][ERR]semget failed: Permission denied\n"
                          "[LIB_SHARED_MEM_IFACE MAIN][ERR]zrq_shared_memory_interface_init "
                          "failed: rc=-1\n");
}

INSTANTIATE_TEST_SUITE_P(, RegionOrdinaryUser, testing::ValuesIn(kOrdinaryUserCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The library logs to and closes its own duplicate; the program's descriptor stays open.
TEST(RegionErrorStream, LibraryClosesOnlyItsOwnDuplicate) {
  int log[2];
  ASSERT_EQ(pipe(log), 0);
  zrqsm::set_error_stream(log[1]);
  {
    zrqsm::region region(zrqsm::region_id::one, 64, kParent);
    ASSERT_EQ(semctl(region.native_handle()->semId, 0, IPC_RMID), 0);
    std::error_code ec;
    EXPECT_FALSE(region.try_lock_shared(ec));
    EXPECT_EQ(ec, std::errc::identifier_removed);
  }
  EXPECT_EQ(g_LIB_SHARED_MEM_IFACE_LoggingFD, nullptr);
  ASSERT_NE(fcntl(log[1], F_GETFD), -1);
  ASSERT_EQ(write(log[1], "end\n", 4), 4);
  close(log[1]);
  std::string logged(4096, '\0');
  logged.resize(static_cast<std::size_t>(std::max<ssize_t>(read(log[0], logged.data(), 4096), 0)));
  close(log[0]);
  EXPECT_EQ(logged.rfind("[LIB_SHARED_MEM_IFACE MAIN][ERR]", 0), 0U) << logged;
  EXPECT_EQ(logged.substr(logged.size() - 4), "end\n");

  std::error_code ec;
  zrqsm::set_error_stream(-1, ec);
  EXPECT_EQ(ec, std::errc::bad_file_descriptor);
}

// Threads of one process register and unregister at the same time; the library serialises them,
// so the count comes back to 0 exactly once, at the end, and the last one out removes the segment.
TEST(RegionThreads, RegisterAndUnregisterAtTheSameTime) {
  const CapturedLog log;
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  {
    const zrqsm::region kept(zrqsm::region_id::two, 64, kParent);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int round = 0; round < kRounds; ++round) {
          const zrqsm::region region(zrqsm::region_id::one, 64, kChild);
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_TRUE(log.still_open());
  }
  EXPECT_FALSE(log.still_open());
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(ipc_object_count(), 2);  // the two semaphore sets; no segment is left
}

// --- Data ------------------------------------------------------------------------------------

TEST_F(Region, DataReadsThroughAConstRegionAndAsChecksFit) {
  const zrqsm::region& constant = region_;
  static_assert(std::is_same_v<decltype(constant.data()), std::span<const std::byte>>);
  static_assert(std::is_same_v<decltype(constant.as<int>()), const int*>);
  EXPECT_EQ(constant.data().data(), region_.data().data());
  EXPECT_EQ(constant.data().size(), 256U);

  struct Fits {
    std::uint64_t words[32];
  };
  struct TooLarge {
    char bytes[257];
  };
  // The data begins 1344 bytes into a page: aligned to 64 bytes, not to 128.
  struct alignas(128) OverAligned {
    char byte;
  };
  ASSERT_NE(region_.as<Fits>(), nullptr);
  EXPECT_EQ(static_cast<void*>(region_.as<Fits>()), static_cast<void*>(region_.data().data()));
  EXPECT_EQ(region_.as<TooLarge>(), nullptr);
  EXPECT_EQ(region_.as<OverAligned>(), nullptr);
  EXPECT_EQ(constant.as<TooLarge>(), nullptr);
}

}  // namespace
