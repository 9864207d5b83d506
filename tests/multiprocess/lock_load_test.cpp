// Mutual exclusion under load: reader, writer and try-lock processes hammer one region. Inside
// the lock each checks that it is where it may be, and at the end the region must be idle and
// every statistic and trace counter must equal the calls that were made, none lost to a race.
#include "lock_scenario.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace zrqsm_test;

namespace {

constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kWords = 64;

// The region's data area: who is inside, and words that every writer fills with one stamp of
// its own, so a reader that finds two stamps saw a write half done.
struct Payload {
  std::uint32_t readersInside;
  std::uint32_t writersInside;
  std::uint32_t words[kWords];
};

std::atomic_ref<std::uint32_t> shared(std::uint32_t& word) {
  return std::atomic_ref<std::uint32_t>(word);
}

enum class Role { reader, writer, tryWriter };

struct Locker {
  Role role;
  const char* name;
};

// The readers share one name and so one trace record, as do the lock writers: their counters
// are raised by several processes at once. Each try-lock writer has a record of its own, whose
// busy count tells it which of its refusals were busy ones.
const Locker kLockers[] = {
    {Role::reader, "load reader"},     {Role::reader, "load reader"},
    {Role::reader, "load reader"},     {Role::reader, "load reader"},
    {Role::writer, "load writer"},     {Role::writer, "load writer"},
    {Role::tryWriter, "try writer 1"}, {Role::tryWriter, "try writer 2"},
};
constexpr int kLockerCount = sizeof kLockers / sizeof kLockers[0];
constexpr int kReaderCount = 4;

// What one locker did, as the library should have counted it.
struct Tally {
  std::uint32_t lockCalls;
  std::uint32_t unlockCalls;
  std::uint32_t tryCalls;
  std::uint32_t tryTaken;
  std::uint32_t tryBusy;    // refused: a writer was active
  std::uint32_t tryNoTurn;  // refused: another try-lock was under way
  std::uint32_t faults;     // checks inside the lock that failed, or unexpected results
  bool lastWasNoTurn;       // such a refusal leaves SEMA_TRY_WR_LOCK noted at depth 0
};

struct Board {
  std::atomic<bool> stop{false};
  Tally tallies[kLockerCount]{};
};

void write_inside(Payload& p, Tally& t, std::uint32_t stamp) {
  if (shared(p.writersInside).fetch_add(1) != 0 || shared(p.readersInside).load() != 0) {
    ++t.faults;
  }
  for (int i = 0; i < kWords; ++i) {
    if (i == kWords / 2) {
      sched_yield();  // widens the window in which a reader could see half a write
    }
    shared(p.words[i]).store(stamp);
  }
  shared(p.writersInside).fetch_sub(1);
}

void read_inside(Payload& p, Tally& t) {
  shared(p.readersInside).fetch_add(1);
  if (shared(p.writersInside).load() != 0) {
    ++t.faults;
  }
  const std::uint32_t first = shared(p.words[0]).load();
  for (int i = 1; i < kWords; ++i) {
    if (i == kWords / 2) {
      sched_yield();
    }
    if (shared(p.words[i]).load() != first) {
      ++t.faults;
      break;
    }
  }
  shared(p.readersInside).fetch_sub(1);
}

class LockLoad : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(region_.handle(), nullptr) << log_.text(); }

  [[nodiscard]] Payload& payload() const { return *static_cast<Payload*>(region_.handle()->pData); }

  int run_reader(const char* name, Tally& t) {
    LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
    while (!board_->stop.load() && t.faults == 0) {
      ++t.lockCalls;
      if (zrq_shared_memory_interface_reader_lock(h, name) != ZRQSM_OK) {
        ++t.faults;
        break;
      }
      read_inside(payload(), t);
      ++t.unlockCalls;
      if (zrq_shared_memory_interface_reader_unlock(h, name) != ZRQSM_OK) {
        ++t.faults;
      }
    }
    return t.faults == 0 ? kChildPassed : kChildFailed;
  }

  int run_writer(const char* name, std::uint32_t id, Tally& t) {
    LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
    while (!board_->stop.load() && t.faults == 0) {
      ++t.lockCalls;
      if (zrq_shared_memory_interface_writer_lock(h, name) != ZRQSM_OK) {
        ++t.faults;
        break;
      }
      write_inside(payload(), t, id << 24 | t.lockCalls);
      ++t.unlockCalls;
      if (zrq_shared_memory_interface_writer_unlock(h, name) != ZRQSM_OK) {
        ++t.faults;
      }
    }
    return t.faults == 0 ? kChildPassed : kChildFailed;
  }

  int run_try_writer(const char* name, std::uint32_t id, Tally& t) {
    LIB_SHARED_MEM_IFACE_HANDLE* h = region_.handle();
    LIB_SHARED_MEM_IFACE_DEBUG_INFO* record =
        zrq_shared_memory_interface_debug_search_or_create_element(
            name, region_.area().writerInfos, LIB_SHARED_MEM_IFACE_WRITER_INFOS);
    if (record == nullptr) {
      return kChildNotPrepared;
    }
    while (!board_->stop.load() && t.faults == 0) {
      const std::uint32_t busyBefore = shared(record->busyCnt).load();
      ++t.tryCalls;
      const std::int32_t result = zrq_shared_memory_interface_writer_try_lock(h, name);
      if (result == ZRQSM_TRY_REFUSED) {
        t.lastWasNoTurn = shared(record->busyCnt).load() == busyBefore;
        ++(t.lastWasNoTurn ? t.tryNoTurn : t.tryBusy);
        sched_yield();
        continue;
      }
      if (result != ZRQSM_OK) {
        ++t.faults;
        break;
      }
      t.lastWasNoTurn = false;
      ++t.tryTaken;
      write_inside(payload(), t, id << 24 | t.tryTaken);
      ++t.unlockCalls;
      if (zrq_shared_memory_interface_writer_unlock(h, name) != ZRQSM_OK) {
        ++t.faults;
      }
    }
    return t.faults == 0 ? kChildPassed : kChildFailed;
  }

  int run(int i) {
    Tally& t = board_->tallies[i];
    const Locker& locker = kLockers[i];
    const auto id = static_cast<std::uint32_t>(i + 1);
    switch (locker.role) {
      case Role::reader:
        return run_reader(locker.name, t);
      case Role::writer:
        return run_writer(locker.name, id, t);
      case Role::tryWriter:
        return run_try_writer(locker.name, id, t);
    }
    return kChildFailed;
  }

  // Sum of one tally field over the lockers of a role.
  [[nodiscard]] std::uint32_t sum(Role role, std::uint32_t Tally::*field) const {
    std::uint32_t total = 0;
    for (int i = 0; i < kLockerCount; ++i) {
      if (kLockers[i].role == role) {
        total += board_->tallies[i].*field;
      }
    }
    return total;
  }

  const Tally& tally_of(const char* name) const {
    const auto* found =
        std::find_if(std::begin(kLockers), std::end(kLockers),
                     [name](const Locker& l) { return std::strcmp(l.name, name) == 0; });
    return board_->tallies[found - std::begin(kLockers)];
  }

  CapturedLog log_;
  Registration region_;
  SharedMapping<Board> board_;
};

TEST_F(LockLoad, LockersStayApartAndEveryCallIsCounted) {
  std::vector<ChildProcess> lockers;
  {
    Gate start;
    for (int i = 0; i < kLockerCount; ++i) {
      lockers.emplace_back([this, i, &start] { return start.wait() ? run(i) : 1; });
    }
    start.open();
    std::this_thread::sleep_for(kRunTime);
    board_->stop.store(true);
  }
  for (int i = 0; i < kLockerCount; ++i) {
    const Tally& t = board_->tallies[i];
    EXPECT_EQ(lockers[static_cast<std::size_t>(i)].wait(), kChildPassed)
        << "locker " << i << " (" << kLockers[i].name << ") had " << t.faults << " faults";
  }

  const LIB_SHARED_MEM_IFACE_MANAGMENT& area = region_.area();
  EXPECT_EQ(area.readerCount, 0U);
  EXPECT_EQ(area.writerActive, 0U);
  EXPECT_EQ(semaphore_values(region_.semId()), settled_semaphores());

  const LIB_SHARED_MEM_IFACE_STATS& s = area.stats;
  EXPECT_EQ(s.readerLock, sum(Role::reader, &Tally::lockCalls));
  EXPECT_EQ(s.readerUnlock, sum(Role::reader, &Tally::unlockCalls));
  EXPECT_GE(s.maxReader, 1U);
  EXPECT_LE(s.maxReader, static_cast<std::uint32_t>(kReaderCount));
  EXPECT_EQ(s.writerTryCnt, sum(Role::tryWriter, &Tally::tryCalls));
  EXPECT_EQ(s.writerTrySucc, sum(Role::tryWriter, &Tally::tryTaken));
  EXPECT_EQ(s.writerTryBusy, sum(Role::tryWriter, &Tally::tryBusy));
  EXPECT_EQ(s.writerLock, sum(Role::writer, &Tally::lockCalls) + s.writerTrySucc);
  EXPECT_EQ(s.writerUnlock,
            sum(Role::writer, &Tally::unlockCalls) + sum(Role::tryWriter, &Tally::unlockCalls));
  EXPECT_EQ(s.readerAbort, 0U);
  EXPECT_EQ(s.readerUnexpected, 0U);
  EXPECT_EQ(s.writerUnlockBefore, 0U);
  EXPECT_EQ(s.reserved, 0U);

  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* readers = reader_record(area, "load reader");
  ASSERT_NE(readers, nullptr);
  EXPECT_EQ(readers->lockCnt, s.readerLock);
  EXPECT_EQ(readers->unlockCnt, s.readerUnlock);
  EXPECT_EQ(semas_of(*readers), (Semas{kNone, kNone, kNone, kNone}));
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* writers = writer_record(area, "load writer");
  ASSERT_NE(writers, nullptr);
  EXPECT_EQ(writers->lockCnt, sum(Role::writer, &Tally::lockCalls));
  EXPECT_EQ(writers->unlockCnt, sum(Role::writer, &Tally::unlockCalls));
  EXPECT_EQ(semas_of(*writers), (Semas{kNone, kNone, kNone, kNone}));
  for (const char* name : {"try writer 1", "try writer 2"}) {
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record = writer_record(area, name);
    ASSERT_NE(record, nullptr) << name;
    const Tally& t = tally_of(name);
    EXPECT_EQ(record->tryCnt, t.tryCalls) << name;
    EXPECT_EQ(record->lockCnt, t.tryTaken) << name;
    EXPECT_EQ(record->busyCnt, t.tryBusy) << name;
    EXPECT_EQ(record->unlockCnt, t.unlockCalls) << name;
    const unsigned depth0 = t.lastWasNoTurn ? SEMA_TRY_WR_LOCK : kNone;
    EXPECT_EQ(semas_of(*record), (Semas{depth0, kNone, kNone, kNone})) << name;
  }
  EXPECT_EQ(log_.text(), "");
}

}  // namespace
