// Who gets in when, across processes: readers queue behind a waiting writer and behind an active
// one, and signals break only the one wait that is meant to give up (a reader at the turnstile).
#include "lock_scenario.hpp"

#include <gtest/gtest.h>
#include <sys/sem.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

using namespace zrqsm_test;

namespace {

// What the processes of one scenario did, in the order they did it: 'H' the holder is about to
// leave, 'W' and 'w' a writer got in and is about to leave, 'R' a reader got in, 'I' the
// interrupted waiter got in.
struct Timeline {
  std::atomic<int> size{0};
  std::atomic<char> events[16] = {};
  std::atomic<int> signalsHandled{0};
  // Readers of the scenario between their lock and unlock. Not readerCount: that also counts a
  // reader that has passed the turnstile and still waits for the room.
  std::atomic<int> readersInside{0};

  void add(char event) { events[size.fetch_add(1)].store(event); }
  [[nodiscard]] std::string text() const {
    std::string out;
    for (int i = 0; i < size.load(); ++i) {
      out += events[i].load();
    }
    return out;
  }
};

std::atomic<int>* g_signalsHandled = nullptr;

extern "C" void count_signal(int) { g_signalsHandled->fetch_add(1); }

void count_signals_in(std::atomic<int>& counter) {
  g_signalsHandled = &counter;
  handle_sigusr1_without_restart(count_signal);
}

class LockOrdering : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(region_.handle(), nullptr) << log_.text(); }

  // A reader that notes its entry and checks that no writer is inside with it.
  ChildProcess reader(const char* name) {
    return ChildProcess([this, name] {
      const std::int32_t result = zrq_shared_memory_interface_reader_lock(region_.handle(), name);
      if (result != ZRQSM_OK) {
        return result_status(result);
      }
      ++timeline_->readersInside;
      timeline_->add('R');
      const bool alone = region_.area().writerActive == 0;
      --timeline_->readersInside;
      zrq_shared_memory_interface_reader_unlock(region_.handle(), name);
      return alone ? kChildPassed : kChildFailed;
    });
  }

  // A writer that notes its entry and exit and checks that no reader is inside with it.
  ChildProcess writer(const char* name) {
    return ChildProcess([this, name] {
      const std::int32_t result = zrq_shared_memory_interface_writer_lock(region_.handle(), name);
      if (result != ZRQSM_OK) {
        return result_status(result);
      }
      timeline_->add('W');
      const bool alone = timeline_->readersInside.load() == 0;
      timeline_->add('w');
      zrq_shared_memory_interface_writer_unlock(region_.handle(), name);
      return alone ? kChildPassed : kChildFailed;
    });
  }

  void expect_idle_region() {
    EXPECT_EQ(region_.area().readerCount, 0U);
    EXPECT_EQ(region_.area().writerActive, 0U);
    EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  }

  CapturedLog log_;
  Registration region_;
  SharedMapping<Timeline> timeline_;
};

TEST_F(LockOrdering, ReaderArrivingWhileAWriterWaitsGetsInOnlyAfterThatWriter) {
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(region_.handle(), "holder"), ZRQSM_OK);
  ChildProcess waitingWriter = writer("waiting writer");
  ASSERT_TRUE(blocks_on(waitingWriter, region_.semId(), SEMA_NO_ACCESSING));
  // The reader inside would let a new reader straight in, were it not for the writer that
  // holds the turnstile while it waits.
  ChildProcess lateReader = reader("late reader");
  ASSERT_TRUE(blocks_on(lateReader, region_.semId(), SEMA_NO_WAITING));

  timeline_->add('H');
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(region_.handle(), "holder"), ZRQSM_OK);
  EXPECT_EQ(waitingWriter.wait(), kChildPassed);
  EXPECT_EQ(lateReader.wait(), kChildPassed);
  EXPECT_EQ(timeline_->text(), "HWwR");
  expect_idle_region();
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LockOrdering, ReadersArrivingWhileAWriterHoldsTheLockGetInOnceItUnlocks) {
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(region_.handle(), "holder"), ZRQSM_OK);
  // The first reader waits for the room and keeps the turnstile meanwhile; the next one waits
  // at the turnstile.
  ChildProcess first = reader("first reader");
  ASSERT_TRUE(blocks_on(first, region_.semId(), SEMA_NO_ACCESSING));
  EXPECT_EQ(region_.area().readerCount, 1U);
  ChildProcess next = reader("next reader");
  ASSERT_TRUE(blocks_on(next, region_.semId(), SEMA_NO_WAITING));

  timeline_->add('H');
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(region_.handle(), "holder"), ZRQSM_OK);
  EXPECT_EQ(first.wait(), kChildPassed);
  EXPECT_EQ(next.wait(), kChildPassed);
  EXPECT_EQ(timeline_->text(), "HRR");
  expect_idle_region();
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LockOrdering, SignalToAReaderAtTheTurnstileMakesItGiveUp) {
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(region_.handle(), "holder"), ZRQSM_OK);
  ChildProcess waitingWriter = writer("waiting writer");
  ASSERT_TRUE(blocks_on(waitingWriter, region_.semId(), SEMA_NO_ACCESSING));
  ChildProcess interrupted([this] {
    count_signals_in(timeline_->signalsHandled);
    return result_status(
        zrq_shared_memory_interface_reader_lock(region_.handle(), "interrupted reader"));
  });
  ASSERT_TRUE(blocks_on(interrupted, region_.semId(), SEMA_NO_WAITING));

  ASSERT_EQ(kill(interrupted.pid(), SIGUSR1), 0);
  EXPECT_EQ(interrupted.wait(), result_status(ZRQSM_INTERRUPTED));
  EXPECT_EQ(region_.stats().readerAbort, 1U);
  EXPECT_EQ(region_.stats().readerLock, 2U);
  EXPECT_EQ(region_.area().readerCount, 1U);
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record =
      reader_record(region_.area(), "interrupted reader");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->lockCnt, 1U);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));

  // The reader that gave up left nothing behind: the writer still follows the holder.
  timeline_->add('H');
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(region_.handle(), "holder"), ZRQSM_OK);
  EXPECT_EQ(waitingWriter.wait(), kChildPassed);
  EXPECT_EQ(timeline_->text(), "HWw");
  expect_idle_region();
}

// The interrupted wait's log line goes to a device that refuses every write, and the failed flush
// sets errno anew; the reader must still report the interruption, not a failed wait.
TEST_F(LockOrdering, ReaderInterruptedAtTheTurnstileGetsMinusFourWhenItsLogLineCannotBeWritten) {
  ASSERT_TRUE(take_semaphore(region_.semId(), SEMA_NO_WAITING));
  ChildProcess interrupted([this] {
    g_LIB_SHARED_MEM_IFACE_LoggingFD = std::fopen("/dev/full", "w");
    if (g_LIB_SHARED_MEM_IFACE_LoggingFD == nullptr) {
      return kChildNotPrepared;
    }
    count_signals_in(timeline_->signalsHandled);
    return result_status(
        zrq_shared_memory_interface_reader_lock(region_.handle(), "interrupted reader"));
  });
  ASSERT_TRUE(blocks_on(interrupted, region_.semId(), SEMA_NO_WAITING));

  ASSERT_EQ(kill(interrupted.pid(), SIGUSR1), 0);
  EXPECT_EQ(interrupted.wait(), result_status(ZRQSM_INTERRUPTED));
  ASSERT_TRUE(give_semaphore(region_.semId(), SEMA_NO_WAITING));
  expect_idle_region();
}

// A process waiting for the room that the holder has: a signal must neither end its wait nor let
// it in early; it goes on waiting and gets in, with 0, once the holder has left.
struct RoomWait {
  const char* name;
  bool holderWrites;
  LockOperation lock;
  LockOperation unlock;
};

void PrintTo(const RoomWait& c, std::ostream* os) { *os << c.name; }

class SignalDuringRoomWait : public LockOrdering, public testing::WithParamInterface<RoomWait> {};

TEST_P(SignalDuringRoomWait, NeitherBreaksTheWaitNorLetsTheWaiterInEarly) {
  const RoomWait& c = GetParam();
  LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
  ASSERT_EQ(c.holderWrites ? zrq_shared_memory_interface_writer_lock(h, "holder")
                           : zrq_shared_memory_interface_reader_lock(h, "holder"),
            ZRQSM_OK);
  ChildProcess waiter([this, h, &c] {
    count_signals_in(timeline_->signalsHandled);
    const std::int32_t result = c.lock(h, "waiter");
    if (result != ZRQSM_OK) {
      return result_status(result);
    }
    timeline_->add('I');
    c.unlock(h, "waiter");
    return kChildPassed;
  });
  ASSERT_TRUE(blocks_on(waiter, region_.semId(), SEMA_NO_ACCESSING));

  ASSERT_EQ(kill(waiter.pid(), SIGUSR1), 0);
  ASSERT_TRUE(wait_until([this] { return timeline_->signalsHandled.load() == 1; }));
  // The handler has run, so the interrupted semop has returned: the waiter is either waiting
  // again or on its way out, and the holder must not leave before we know which.
  ASSERT_TRUE(blocks_on(waiter, region_.semId(), SEMA_NO_ACCESSING));

  timeline_->add('H');
  ASSERT_EQ(c.holderWrites ? zrq_shared_memory_interface_writer_unlock(h, "holder")
                           : zrq_shared_memory_interface_reader_unlock(h, "holder"),
            ZRQSM_OK);
  EXPECT_EQ(waiter.wait(), kChildPassed);
  EXPECT_EQ(timeline_->text(), "HI");
  EXPECT_EQ(region_.stats().readerAbort, 0U);
  expect_idle_region();
  EXPECT_EQ(log_.text(), "");
}

const RoomWait kRoomWaits[] = {
    {"WriterBehindAReader", false, zrq_shared_memory_interface_writer_lock,
     zrq_shared_memory_interface_writer_unlock},
    {"TryLockBehindAReader", false, zrq_shared_memory_interface_writer_try_lock,
     zrq_shared_memory_interface_writer_unlock},
    {"FirstReaderBehindAWriter", true, zrq_shared_memory_interface_reader_lock,
     zrq_shared_memory_interface_reader_unlock},
};

INSTANTIATE_TEST_SUITE_P(, SignalDuringRoomWait, testing::ValuesIn(kRoomWaits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
