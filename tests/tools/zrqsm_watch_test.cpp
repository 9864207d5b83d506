// `zrqsm watch`, run as a program beside real processes of this test's IPC namespace that
// register with region 1 themselves, lock, and are killed (SIGKILL) or stopped while others wait.
#include "watch_run.hpp"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace zrqsm_test;
using nlohmann::json;
using namespace std::chrono_literals;

// A process of its own registration: registers region 1, takes `lock`, reports on `inside` and
// waits to be killed.
ChildProcess registered_holder(LockOperation lock, const char* name, Gate& inside) {
  return ChildProcess([lock, name, &inside] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 4096);
    if (handle == nullptr || lock(handle, name) != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    inside.open();
    pause();
    return kChildPassed;
  });
}

// A process of its own registration that takes `lock`, reports on `inside` and unlocks once
// `leave` opens: kChildPassed when both calls did.
ChildProcess registered_stayer(LockOperation lock, LockOperation unlock, const char* name,
                               Gate& inside, Gate& leave) {
  return ChildProcess([lock, unlock, name, &inside, &leave] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 4096);
    if (handle == nullptr || lock(handle, name) != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    inside.open();
    return leave.wait() && unlock(handle, name) == ZRQSM_OK ? kChildPassed : kChildFailed;
  });
}

// A process of its own registration whose lock and unlock both return: kChildPassed.
ChildProcess registered_passer(LockOperation lock, LockOperation unlock, const char* name) {
  return ChildProcess([lock, unlock, name] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 4096);
    if (handle == nullptr) {
      return kChildNotPrepared;
    }
    const bool passed = lock(handle, name) == ZRQSM_OK && unlock(handle, name) == ZRQSM_OK;
    zrq_shared_memory_interface_unregister(handle);
    return passed ? kChildPassed : kChildFailed;
  });
}

int waiting_anywhere(int semId) {
  int count = 0;
  for (int i = 0; i < 5; ++i) {
    count += waiting_on(semId, i);
  }
  return count;
}

// Readers that register and wait behind a writer, counted as waiting on its set.
std::vector<ChildProcess> waiting_readers(const Registration& r, int count) {
  std::vector<ChildProcess> readers;
  readers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    readers.push_back(registered_passer(zrq_shared_memory_interface_reader_lock,
                                        zrq_shared_memory_interface_reader_unlock, "reader"));
  }
  EXPECT_TRUE(wait_until([&] { return waiting_anywhere(r.semId()) >= count; }));
  return readers;
}

class Watch : public testing::Test {
 protected:
  CapturedLog log_;
};

// 3: a writer and one reader beside the test's own registration; 64: every slot of the record.
class WriterKilledWhileReadersWait : public Watch, public testing::WithParamInterface<int> {};

TEST_P(WriterKilledWhileReadersWait, TheReadersGoOnWithNobodyRunningACommand) {
  const int registered = GetParam();
  Registration r;
  WatchRun watch;
  ASSERT_TRUE(watch.started()) << watch.err();
  Gate inside;
  ChildProcess writer =
      registered_holder(zrq_shared_memory_interface_writer_lock, "doomed-writer", inside);
  ASSERT_TRUE(inside.wait());
  std::vector<ChildProcess> readers = waiting_readers(r, registered - 2);
  const pid_t writerPid = writer.pid();
  kill(writerPid, SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);
  for (ChildProcess& reader : readers) {
    EXPECT_EQ(reader.wait(), kChildPassed);
  }
  // The readers may go on before the watch has printed what it did.
  ASSERT_TRUE(wait_until([&] { return !watch.results("recovered").empty(); })) << watch.out();
  const std::vector<json> recovered = watch.results("recovered");
  ASSERT_EQ(recovered.size(), 1u) << watch.out();
  EXPECT_EQ(recovered[0]["region"], 1);
  EXPECT_EQ(recovered[0]["time"].get<std::string>().size(), 24u) << recovered[0]["time"];
  const std::string writeLock = "the write lock of dead pid " + std::to_string(writerPid);
  EXPECT_NE(recovered[0].dump().find(writeLock), std::string::npos) << watch.out();
  EXPECT_EQ(r.area().writerActive, 0u);
  EXPECT_EQ(watch.stop(SIGTERM), 0);
  EXPECT_EQ(watch.err(), "zrqsm: watching region 1\n");
}

INSTANTIATE_TEST_SUITE_P(Registered, WriterKilledWhileReadersWait, testing::Values(3, 64));

TEST_F(Watch, RegionWedgedBeforeItStartedIsRecoveredAtStart) {
  Registration r;
  Gate inside;
  ChildProcess writer =
      registered_holder(zrq_shared_memory_interface_writer_lock, "doomed-writer", inside);
  ASSERT_TRUE(inside.wait());
  std::vector<ChildProcess> readers = waiting_readers(r, 2);
  kill(writer.pid(), SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);
  WatchRun watch;
  ASSERT_TRUE(watch.started()) << watch.err();
  for (ChildProcess& reader : readers) {
    EXPECT_EQ(reader.wait(), kChildPassed);
  }
  EXPECT_TRUE(wait_until([&] { return watch.results("recovered").size() == 1; })) << watch.out();
  EXPECT_EQ(watch.stop(SIGINT), 0);
}

// The dead reader is counted out at once; the writer behind it waits for the live reader alone.
TEST_F(Watch, ReaderKilledBesideALiveReaderIsCountedOutAndAWriterFollowsTheLiveOne) {
  Registration r;
  WatchRun watch;
  ASSERT_TRUE(watch.started()) << watch.err();
  Gate liveInside;
  Gate leave;
  ChildProcess live = registered_stayer(zrq_shared_memory_interface_reader_lock,
                                        zrq_shared_memory_interface_reader_unlock, "live-reader",
                                        liveInside, leave);
  ASSERT_TRUE(liveInside.wait());
  Gate doomedInside;
  ChildProcess doomed =
      registered_holder(zrq_shared_memory_interface_reader_lock, "doomed-reader", doomedInside);
  ASSERT_TRUE(doomedInside.wait());
  ChildProcess writer = registered_passer(zrq_shared_memory_interface_writer_lock,
                                          zrq_shared_memory_interface_writer_unlock, "writer");
  ASSERT_TRUE(blocks_on(writer, r.semId(), SEMA_NO_ACCESSING));
  kill(doomed.pid(), SIGKILL);
  ASSERT_EQ(doomed.wait(), 128 + SIGKILL);
  ASSERT_TRUE(wait_until([&] { return watch.results("recovered").size() == 1; })) << watch.out();
  EXPECT_EQ(r.area().readerCount, 1u);  // the live reader's
  EXPECT_FALSE(writer.ended());
  leave.open();
  EXPECT_EQ(live.wait(), kChildPassed);
  EXPECT_EQ(writer.wait(), kChildPassed);
  EXPECT_EQ(watch.results("refused").size(), 0u) << watch.out();
  EXPECT_EQ(watch.stop(SIGTERM), 0);
}

// A stopped holder is alive: it is refused, said once however often the watch wakes, said again
// after SIGHUP, and recovered once it is killed.
TEST_F(Watch, StoppedHolderIsRefusedOnceAndRecoveredWhenItDies) {
  Registration r;
  Gate inside;
  ChildProcess writer =
      registered_holder(zrq_shared_memory_interface_writer_lock, "stopped-writer", inside);
  ASSERT_TRUE(inside.wait());
  kill(writer.pid(), SIGSTOP);
  WatchRun watch;
  ASSERT_TRUE(watch.started()) << watch.err();
  ASSERT_TRUE(wait_until([&] { return watch.results("refused").size() == 1; })) << watch.out();
  for (int i = 0; i < 3; ++i) {  // each registration and unregistration wakes the watch
    ChildProcess visitor([] {
      LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 4096);
      zrq_shared_memory_interface_unregister(handle);
      return handle != nullptr ? kChildPassed : kChildFailed;
    });
    EXPECT_EQ(visitor.wait(), kChildPassed);
  }
  kill(watch.pid(), SIGHUP);
  ASSERT_TRUE(wait_until([&] { return watch.results("refused").size() == 2; })) << watch.out();
  EXPECT_EQ(r.area().writerActive, 1u);
  EXPECT_EQ(watch.results("recovered").size(), 0u);

  ChildProcess reader = registered_passer(zrq_shared_memory_interface_reader_lock,
                                          zrq_shared_memory_interface_reader_unlock, "reader");
  ASSERT_TRUE(wait_until([&] { return waiting_anywhere(r.semId()) >= 1; }));
  kill(writer.pid(), SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);
  EXPECT_EQ(reader.wait(), kChildPassed);
  EXPECT_TRUE(wait_until([&] { return watch.results("recovered").size() == 1; })) << watch.out();
  EXPECT_EQ(watch.results("refused").size(), 2u) << watch.out();
  EXPECT_EQ(watch.stop(SIGTERM), 0);
}

// Idle, the watch is woken by nothing, not even by locks taken and given back, and keeps no
// attachment of the segment.
TEST_F(Watch, IdleRegionWakesItForNothingAndKeepsNoAttachment) {
  Registration r;
  Gate inside;
  ChildProcess reader =
      registered_holder(zrq_shared_memory_interface_reader_lock, "live-reader", inside);
  ASSERT_TRUE(inside.wait());
  const unsigned long attachments = segment_attachments(find_segment());
  WatchRun watch;
  ASSERT_TRUE(watch.started()) << watch.err();
  std::this_thread::sleep_for(100ms);  // the look after its waits began
  const long before = watch.context_switches();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(r.handle(), "busy"), ZRQSM_OK);
    ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(r.handle(), "busy"), ZRQSM_OK);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(watch.context_switches(), before);
  EXPECT_EQ(segment_attachments(find_segment()), attachments);
  EXPECT_EQ(watch.out(), "");
  EXPECT_EQ(watch.stop(SIGTERM), 0);
}

// The region's last unregistration removes it; the watch learns of that and of the region made
// anew, and recovers in the new one.
TEST_F(Watch, RegionRemovedAndMadeAgainIsWatchedAgain) {
  WatchRun watch;
  ASSERT_TRUE(watch.started()) << watch.err();
  { const Registration first; }
  ASSERT_EQ(find_segment(), -1);
  Registration r;
  Gate inside;
  ChildProcess writer =
      registered_holder(zrq_shared_memory_interface_writer_lock, "doomed-writer", inside);
  ASSERT_TRUE(inside.wait());
  std::vector<ChildProcess> readers = waiting_readers(r, 1);
  kill(writer.pid(), SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);
  EXPECT_EQ(readers[0].wait(), kChildPassed);
  EXPECT_TRUE(wait_until([&] { return watch.results("recovered").size() == 1; })) << watch.out();
  EXPECT_EQ(watch.stop(SIGTERM), 0);
}

TEST_F(Watch, BadArgumentsAndARegionItCannotWatch) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"watch", "--dry-run"}, {"watch", "4"}, {"watch", "--jsn"}}) {
    const ToolResult result = run_tool(args);
    EXPECT_EQ(result.status, 2) << args[1];
    EXPECT_EQ(result.out, "");
  }
  // A set under the region's key that is not the library's: nothing it could ever recover.
  ASSERT_NE(semget(region_key(), 3, IPC_CREAT | 0600), -1);
  const ToolResult result = run_tool({"watch", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "zrqsm: cannot watch region 1: the semaphore set has 3 semaphores, not 5: it is not a "
            "region's set\n");
}

TEST_F(Watch, UserWithoutAccessToTheRegionCannotWatchAndExitsOne) {
  ASSERT_NE(semget(region_key(), 5, IPC_CREAT | 0600), -1);
  constexpr uid_t kNobody = 65534;
  const ToolResult result = run_tool({"watch", "1"}, kNobody);
  if (result.status == kChildCannotRunHere) {
    GTEST_SKIP() << "needs to run the tool as another user";
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "zrqsm: cannot watch region 1: semctl IPC_STAT: Permission denied\n");
}

}  // namespace
