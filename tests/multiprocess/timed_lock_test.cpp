// Timed reader and writer locks: the same steps, statistics and trace as the untimed locks, and
// a lock whose time runs out leaves nothing held, whichever wait it gave up at.
#include "lock_scenario.hpp"

#include <gtest/gtest.h>

#include <sys/sem.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

using namespace zrqsm_test;

namespace {

using TimedOperation = std::int32_t (*)(LIB_SHARED_MEM_IFACE_HANDLE*, const char*, std::uint32_t);

constexpr const char* kHolder = "holder";
constexpr const char* kWaiter = "waiter";
constexpr int kNoWait = -1;

std::int32_t take(bool writes, LIB_SHARED_MEM_IFACE_HANDLE* h, const char* caller) {
  return writes ? zrq_shared_memory_interface_writer_lock(h, caller)
                : zrq_shared_memory_interface_reader_lock(h, caller);
}

std::int32_t give_back(bool writes, LIB_SHARED_MEM_IFACE_HANDLE* h, const char* caller) {
  return writes ? zrq_shared_memory_interface_writer_unlock(h, caller)
                : zrq_shared_memory_interface_reader_unlock(h, caller);
}

std::int32_t take_timed(bool writes, LIB_SHARED_MEM_IFACE_HANDLE* h, const char* caller,
                        std::uint32_t timeoutMs) {
  return writes ? zrq_shared_memory_interface_writer_lock_timed(h, caller, timeoutMs)
                : zrq_shared_memory_interface_reader_lock_timed(h, caller, timeoutMs);
}

const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record_of(bool writes,
                                                 const LIB_SHARED_MEM_IFACE_MANAGMENT& area,
                                                 const char* caller) {
  return writes ? writer_record(area, caller) : reader_record(area, caller);
}

// The timed call in a forked child: its exit status is kChildPassed when it ran out of time no
// earlier than asked, kChildGaveUpEarly or kChildKeptAReadLock when it gave up early or with one
// read lock more counted on its handle, else result_status of what it returned.
ChildProcess timed_waiter(bool writes, LIB_SHARED_MEM_IFACE_HANDLE* h, std::uint32_t timeoutMs,
                          bool interruptible = false) {
  return ChildProcess([=] {
    if (interruptible) {
      handle_sigusr1_without_restart(ignore_signal);
    }
    const std::int32_t readLocksBefore = h->readerLocks;
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = take_timed(writes, h, kWaiter, timeoutMs);
    if (result != ZRQSM_TIMED_OUT) {
      return result_status(result);
    }
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
      return kChildGaveUpEarly;
    }
    return h->readerLocks == readLocksBefore ? kChildPassed : kChildKeptAReadLock;
  });
}

class TimedLock : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(region_.handle(), nullptr) << log_.text(); }

  CapturedLog log_;
  Registration region_;
};

class TimedLockOfEachKind : public TimedLock, public testing::WithParamInterface<bool> {};

TEST_P(TimedLockOfEachKind, CountsAndTracesAsTheUntimedLock) {
  const bool writes = GetParam();
  LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
  ASSERT_EQ(take(writes, h, "untimed"), ZRQSM_OK);
  const Semas whileHeld = semas_of(*record_of(writes, region_.area(), "untimed"));
  ASSERT_EQ(give_back(writes, h, "untimed"), ZRQSM_OK);
  const LIB_SHARED_MEM_IFACE_STATS once = region_.stats();

  // A timeout of 0 on a free region takes every semaphore without a wait.
  for (const std::uint32_t timeoutMs : {0U, 5000U}) {
    ASSERT_EQ(take_timed(writes, h, "timed", timeoutMs), ZRQSM_OK) << timeoutMs;
    EXPECT_EQ(semas_of(*record_of(writes, region_.area(), "timed")), whileHeld) << timeoutMs;
    EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0)) << timeoutMs;
    ASSERT_EQ(give_back(writes, h, "timed"), ZRQSM_OK) << timeoutMs;
  }

  // Three lock and unlock pairs, each counted as the first one was; maxReader is a high mark.
  StatsWords expected = words_of(once);
  for (std::uint32_t& word : expected) {
    word *= 3;
  }
  expected[offsetof(LIB_SHARED_MEM_IFACE_STATS, maxReader) / sizeof(std::uint32_t)] =
      once.maxReader;
  EXPECT_EQ(words_of(region_.stats()), expected);
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO& untimed = *record_of(writes, region_.area(), "untimed");
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO& timed = *record_of(writes, region_.area(), "timed");
  EXPECT_EQ(timed.lockCnt, 2 * untimed.lockCnt);
  EXPECT_EQ(timed.unlockCnt, 2 * untimed.unlockCnt);
  EXPECT_EQ(semas_of(timed), semas_of(untimed));
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  EXPECT_EQ(log_.text(), "");
}

INSTANTIATE_TEST_SUITE_P(, TimedLockOfEachKind, testing::Bool(),
                         [](const auto& info) { return info.param ? "Writer" : "Reader"; });

// A holder, a timed lock that cannot get in, and the semaphore it waits on until its time is up.
struct OutOfTime {
  const char* name;
  bool holderWrites;
  bool waiterWrites;
  std::uint32_t timeoutMs;
  int waitsOn;  // kNoWait: a timeout of 0 gives up without waiting
};

void PrintTo(const OutOfTime& c, std::ostream* os) { *os << c.name; }

class TimedLockOutOfTime : public TimedLock, public testing::WithParamInterface<OutOfTime> {};

TEST_P(TimedLockOutOfTime, GivesUpInTimeHoldingNothingAndTheRegionGoesOn) {
  const OutOfTime& c = GetParam();
  LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
  ASSERT_EQ(take(c.holderWrites, h, kHolder), ZRQSM_OK);

  ChildProcess waiter = timed_waiter(c.waiterWrites, h, c.timeoutMs);
  if (c.waitsOn != kNoWait) {
    ASSERT_TRUE(blocks_on(waiter, region_.semId(), c.waitsOn));
  }
  EXPECT_EQ(waiter.wait(), kChildPassed);

  // Only the holder is left, and the waiter's record says it holds nothing.
  const LIB_SHARED_MEM_IFACE_MANAGMENT& area = region_.area();
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0));
  EXPECT_EQ(area.readerCount, c.holderWrites ? 0U : 1U);
  EXPECT_EQ(area.writerActive, c.holderWrites ? 1U : 0U);
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record = record_of(c.waiterWrites, area, kWaiter);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->lockCnt, 1U);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(c.waiterWrites ? area.stats.writerLock : area.stats.readerLock,
            c.holderWrites == c.waiterWrites ? 2U : 1U);
  EXPECT_EQ(area.stats.readerAbort, 0U);

  // The holder leaves as usual, and readers and writers go on.
  ASSERT_EQ(give_back(c.holderWrites, h, kHolder), ZRQSM_OK);
  for (const bool writes : {false, true}) {
    ASSERT_EQ(take_timed(writes, h, kWaiter, 0), ZRQSM_OK) << writes;
    ASSERT_EQ(give_back(writes, h, kWaiter), ZRQSM_OK) << writes;
  }
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  EXPECT_EQ(area.readerCount, 0U);
  EXPECT_EQ(area.writerActive, 0U);
  EXPECT_EQ(log_.text(), "");
}

const OutOfTime kOutOfTime[] = {
    // The first reader counts itself in and, out of time, back out again.
    {"FirstReaderBehindAWriter", true, false, 200, SEMA_NO_ACCESSING},
    // The writer gives back the turnstile it holds while it waits.
    {"WriterBehindAWriter", true, true, 200, SEMA_NO_ACCESSING},
    {"WriterBehindAReader", false, true, 200, SEMA_NO_ACCESSING},
    {"ReaderTryingOnceBehindAWriter", true, false, 0, kNoWait},
    {"WriterTryingOnceBehindAReader", false, true, 0, kNoWait},
};

INSTANTIATE_TEST_SUITE_P(, TimedLockOutOfTime, testing::ValuesIn(kOutOfTime),
                         [](const auto& info) { return std::string(info.param.name); });

// A holder and a timed lock that waits behind it with time to spare.
struct WaitsBehind {
  const char* name;
  bool holderWrites;
  bool waiterWrites;
};

void PrintTo(const WaitsBehind& c, std::ostream* os) { *os << c.name; }

class TimedLockInTime : public TimedLock, public testing::WithParamInterface<WaitsBehind> {};

TEST_P(TimedLockInTime, GetsInOnceTheHolderLeaves) {
  const WaitsBehind& c = GetParam();
  LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
  ASSERT_EQ(take(c.holderWrites, h, kHolder), ZRQSM_OK);

  ChildProcess waiter([&c, h] {
    const std::int32_t result = take_timed(c.waiterWrites, h, kWaiter, 20000);
    if (result != ZRQSM_OK) {
      return result_status(result);
    }
    const LIB_SHARED_MEM_IFACE_MANAGMENT& area = *h->pManagment;
    const bool alone = c.waiterWrites ? area.writerActive == 1 && area.readerCount == 0
                                      : area.writerActive == 0 && area.readerCount == 1;
    return give_back(c.waiterWrites, h, kWaiter) == ZRQSM_OK && alone ? kChildPassed : kChildFailed;
  });
  ASSERT_TRUE(blocks_on(waiter, region_.semId(), SEMA_NO_ACCESSING));
  ASSERT_EQ(give_back(c.holderWrites, h, kHolder), ZRQSM_OK);

  EXPECT_EQ(waiter.wait(), kChildPassed);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  EXPECT_EQ(semas_of(*record_of(c.waiterWrites, region_.area(), kWaiter)),
            (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(log_.text(), "");
}

const WaitsBehind kWaitsBehind[] = {
    {"FirstReaderBehindAWriter", true, false},
    {"WriterBehindAWriter", true, true},
    {"WriterBehindAReader", false, true},
};

INSTANTIATE_TEST_SUITE_P(, TimedLockInTime, testing::ValuesIn(kWaitsBehind),
                         [](const auto& info) { return std::string(info.param.name); });

// A semaphore the test holds itself, as a peer in the middle of its call would: the turnstile
// (a writer waiting for the room) or the counter mutex (a peer counting). The timed lock gets past
// the semaphores before it, runs out of time at that one and gives back what it took so far.
struct HeldSemaphore {
  const char* name;
  bool waiterWrites;
  int held;
};

void PrintTo(const HeldSemaphore& c, std::ostream* os) { *os << c.name; }

class TimedLockAtAHeldSemaphore : public TimedLock,
                                  public testing::WithParamInterface<HeldSemaphore> {};

TEST_P(TimedLockAtAHeldSemaphore, GivesBackWhatItTookAndTracesNothingHeld) {
  const HeldSemaphore& c = GetParam();
  LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
  ASSERT_TRUE(take_semaphore(region_.semId(), c.held));

  ChildProcess waiter = timed_waiter(c.waiterWrites, h, 200);
  ASSERT_TRUE(blocks_on(waiter, region_.semId(), c.held));
  EXPECT_EQ(waiter.wait(), kChildPassed);

  std::array<int, 5> expected = settled_semaphores();
  expected.at(static_cast<std::size_t>(c.held)) = 0;
  EXPECT_EQ(semaphore_values(region_.semId()), expected);
  const LIB_SHARED_MEM_IFACE_MANAGMENT& area = region_.area();
  EXPECT_EQ(area.readerCount, 0U);
  EXPECT_EQ(area.writerActive, 0U);
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record = record_of(c.waiterWrites, area, kWaiter);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->lockCnt, 1U);
  EXPECT_EQ(semas_of(*record), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(c.waiterWrites ? area.stats.writerLock : area.stats.readerLock, 1U);
  EXPECT_EQ(area.stats.readerAbort, 0U);

  ASSERT_TRUE(give_semaphore(region_.semId(), c.held));
  for (const bool writes : {false, true}) {
    ASSERT_EQ(take_timed(writes, h, kWaiter, 0), ZRQSM_OK) << writes;
    ASSERT_EQ(give_back(writes, h, kWaiter), ZRQSM_OK) << writes;
  }
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
  EXPECT_EQ(log_.text(), "");
}

const HeldSemaphore kHeldSemaphores[] = {
    {"ReaderAtTheTurnstile", false, SEMA_NO_WAITING},
    {"WriterAtTheTurnstile", true, SEMA_NO_WAITING},
    // Past the turnstile, which it gives back.
    {"ReaderAtTheCounterMutex", false, SEMA_COUNTER_MUTEX},
    // Past the turnstile and the room, which it gives back both.
    {"WriterAtTheCounterMutex", true, SEMA_COUNTER_MUTEX},
};

INSTANTIATE_TEST_SUITE_P(, TimedLockAtAHeldSemaphore, testing::ValuesIn(kHeldSemaphores),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimedLock, WriterOutOfTimeBehindAReaderLetsTheReadersQueuedBehindItIn) {
  LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(h, kHolder), ZRQSM_OK);
  // Long enough for the late reader to queue at the turnstile behind the writer.
  ChildProcess writer = timed_waiter(true, h, 1500);
  ASSERT_TRUE(blocks_on(writer, region_.semId(), SEMA_NO_ACCESSING));

  ChildProcess lateReader([h] {
    const std::int32_t result = zrq_shared_memory_interface_reader_lock(h, "late reader");
    if (result != ZRQSM_OK) {
      return result_status(result);
    }
    const bool sharesTheRoom = h->pManagment->readerCount == 2;
    return zrq_shared_memory_interface_reader_unlock(h, "late reader") == ZRQSM_OK && sharesTheRoom
               ? 0
               : 1;
  });
  ASSERT_TRUE(blocks_on(lateReader, region_.semId(), SEMA_NO_WAITING));

  EXPECT_EQ(writer.wait(), kChildPassed);
  EXPECT_EQ(lateReader.wait(), kChildPassed);
  EXPECT_EQ(semas_of(*writer_record(region_.area(), kWaiter)), (Semas{kNone, kNone, kNone, kNone}));
  EXPECT_EQ(region_.area().writerActive, 0U);
  EXPECT_EQ(region_.area().readerCount, 1U);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0));
  EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(h, kHolder), ZRQSM_OK);
}

TEST_F(TimedLock, SignalAtTheReadersTurnstileEndsItAsInTheUntimedLock) {
  // The test itself holds the turnstile, as a waiting writer would.
  ASSERT_TRUE(take_semaphore(region_.semId(), SEMA_NO_WAITING));
  ChildProcess reader = timed_waiter(false, region_.handle(), 20000, true);
  ASSERT_TRUE(blocks_on(reader, region_.semId(), SEMA_NO_WAITING));

  ASSERT_EQ(kill(reader.pid(), SIGUSR1), 0);
  EXPECT_EQ(reader.wait(), result_status(ZRQSM_INTERRUPTED));
  EXPECT_EQ(region_.stats().readerAbort, 1U);
  EXPECT_EQ(semas_of(*reader_record(region_.area(), kWaiter)), (Semas{kNone, kNone, kNone, kNone}));
  ASSERT_TRUE(give_semaphore(region_.semId(), SEMA_NO_WAITING));
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());
}

// Signals keep arriving, faster than the timeout, for as long as the waiter waits: a wait that
// started its whole timeout again after each one would never end.
class TimedLockUnderSignals : public TimedLock, public testing::WithParamInterface<bool> {};

TEST_P(TimedLockUnderSignals, LaterWaitsGoOnUntilTheFirstDeadline) {
  const bool writes = GetParam();
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(region_.handle(), kHolder), ZRQSM_OK);
  ChildProcess waiter = timed_waiter(writes, region_.handle(), 300, true);
  ASSERT_TRUE(blocks_on(waiter, region_.semId(), SEMA_NO_ACCESSING));

  const bool ended = wait_until([&] {
    kill(waiter.pid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return waiter.ended();
  });
  EXPECT_TRUE(ended) << "each signal gave the waiter its whole time again";
  EXPECT_EQ(waiter.wait(), kChildPassed);
  EXPECT_EQ(region_.stats().readerAbort, 0U);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores(0));
  EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(region_.handle(), kHolder), ZRQSM_OK);
}

INSTANTIATE_TEST_SUITE_P(, TimedLockUnderSignals, testing::Bool(),
                         [](const auto& info) { return info.param ? "Writer" : "FirstReader"; });

}  // namespace
