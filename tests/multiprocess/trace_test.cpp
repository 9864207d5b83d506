// Caller trace records: how a caller's record is found by the address and the text of its name,
// claimed while one is free, taken over by another process's copy of the name, and what one
// trace call writes into it. The records are a plain debug area of the test's own (4 writer and
// 16 reader records), or one in a MAP_SHARED mapping where processes share it.
#include "lock_scenario.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace zrqsm_test;

namespace {

using Record = LIB_SHARED_MEM_IFACE_DEBUG_INFO;
using TraceFn = void (*)(const char*, std::int32_t, std::int32_t, Record*, std::int32_t);

constexpr int kWriters = LIB_SHARED_MEM_IFACE_WRITER_INFOS;
constexpr int kReaders = LIB_SHARED_MEM_IFACE_READER_INFOS;
constexpr std::size_t kStored = 38;
constexpr const char* kCaller = "trace_test_caller";

// The trace records of one management area: the writer table, then the reader table.
struct DebugArea {
  Record records[kWriters + kReaders];

  Record* writers() { return records; }
  Record* readers() { return records + kWriters; }
};

// What a newly created region's records hold: all free, every semas byte "none".
DebugArea fresh_debug_area() {
  DebugArea area{};
  zrq_shared_memory_interface_debug_initialize(area.records);
  return area;
}

std::uint32_t id_of(const char* name) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name));
}

Record* search(const char* name, Record* table, int count) {
  return zrq_shared_memory_interface_debug_search_or_create_element(name, table, count);
}

// Byte-for-byte equality that names the first byte that differs.
testing::AssertionResult same_bytes(const void* actual, const void* expected, std::size_t size) {
  const auto* a = static_cast<const unsigned char*>(actual);
  const auto* e = static_cast<const unsigned char*>(expected);
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != e[i]) {
      return testing::AssertionFailure()
             << "byte " << i << " (record " << i / sizeof(Record) << ", offset "
             << i % sizeof(Record) << ") is " << unsigned{a[i]} << ", expected " << unsigned{e[i]};
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult same_area(const DebugArea& actual, const DebugArea& expected) {
  return same_bytes(&actual, &expected, sizeof(DebugArea));
}

// A record as a claim leaves it: the caller's address and the name cut to 38 characters.
void expect_claimed_by(const Record& record, const std::string& name) {
  EXPECT_EQ(record.pCallerId, id_of(name.c_str()));
  EXPECT_EQ(std::string(record.callerName), name.substr(0, kStored));
}

// Plants a record as another process would have left it.
void plant(Record& record, std::uint32_t id, const char* name) {
  record.pCallerId = id;
  std::strncpy(record.callerName, name, sizeof record.callerName - 1);
}

// An address no name in these tests has.
constexpr std::uint32_t kOtherProcessId = 0x5A5A5A5A;

// --- Claiming and refusing, per table ------------------------------------------------------

struct Table {
  const char* name;
  TraceFn trace;
  int first;  // index of the table's first record in the debug area
  int count;
};

void PrintTo(const Table& t, std::ostream* os) { *os << t.name; }

class TraceTable : public testing::TestWithParam<Table> {};

TEST_P(TraceTable, ClaimsFreeRecordsInOrderAndTracesNothingForTheNameTooMany) {
  const Table& t = GetParam();
  DebugArea area = fresh_debug_area();
  std::vector<std::string> names;
  for (int i = 0; i <= t.count; ++i) {
    names.push_back("caller #" + std::to_string(i));
  }

  for (int i = 0; i < t.count; ++i) {
    t.trace(names[i].c_str(), SEMA_COUNTER_MUTEX, 1, area.writers(), TRACE_KIND_LOCK);
    const Record& record = area.records[t.first + i];
    expect_claimed_by(record, names[i]);
    EXPECT_EQ(record.lockCnt, 1U) << names[i];
    EXPECT_EQ(semas_of(record), (Semas{kNone, SEMA_COUNTER_MUTEX, kNone, kNone})) << names[i];
  }
  // A caller already traced finds its own record again.
  t.trace(names[0].c_str(), kNone, 1, area.writers(), TRACE_KIND_UNLOCK);
  EXPECT_EQ(area.records[t.first].unlockCnt, 1U);
  EXPECT_EQ(area.records[t.first].semas[1], kNone);

  const DebugArea full = area;
  EXPECT_EQ(search(names[t.count].c_str(), area.records + t.first, t.count), nullptr);
  t.trace(names[t.count].c_str(), SEMA_NO_WAITING, 0, area.writers(), TRACE_KIND_LOCK);
  EXPECT_TRUE(same_area(area, full));

  // The other table was never touched.
  const DebugArea fresh = fresh_debug_area();
  const int other = t.first == 0 ? kWriters : 0;
  const int otherCount = t.first == 0 ? kReaders : kWriters;
  EXPECT_TRUE(same_bytes(&area.records[other], &fresh.records[other], otherCount * sizeof(Record)));
}

INSTANTIATE_TEST_SUITE_P(
    , TraceTable,
    testing::Values(Table{"Writers", zrq_shared_memory_interface_debug_trace_writer, 0, kWriters},
                    Table{"Readers", zrq_shared_memory_interface_debug_trace_reader, kWriters,
                          kReaders}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What one trace call writes ------------------------------------------------------------

struct TraceCall {
  const char* name;
  std::int32_t kind;
  std::int32_t depth;
  std::uint32_t counts[4];  // lockCnt, unlockCnt, tryCnt, busyCnt after the call
  std::uint8_t semas[4];    // after the call
};

void PrintTo(const TraceCall& c, std::ostream* os) { *os << c.name; }

constexpr std::int32_t kSema = SEMA_TRY_WR_LOCK;
constexpr std::uint8_t kNo = TRACE_NO_SEMA;

const TraceCall kTraceCalls[] = {
    {"KindNone", TRACE_KIND_NONE, 0, {0, 0, 0, 0}, {kSema, kNo, kNo, kNo}},
    {"KindLock", TRACE_KIND_LOCK, 1, {1, 0, 0, 0}, {kNo, kSema, kNo, kNo}},
    {"KindUnlock", TRACE_KIND_UNLOCK, 2, {0, 1, 0, 0}, {kNo, kNo, kSema, kNo}},
    {"KindTry", TRACE_KIND_TRY, 3, {0, 0, 1, 0}, {kNo, kNo, kNo, kSema}},
    {"KindBusy", TRACE_KIND_BUSY, 0, {0, 0, 0, 1}, {kSema, kNo, kNo, kNo}},
    {"KindFour", 4, 1, {0, 0, 0, 0}, {kNo, kSema, kNo, kNo}},
    {"KindNinetyNine", 99, 3, {0, 0, 0, 0}, {kNo, kNo, kNo, kSema}},
    // A depth beyond the four semas bytes would land in callerName or the next record: the
    // counter still rises, but no byte is written.
    {"DepthMinusOne", TRACE_KIND_LOCK, -1, {1, 0, 0, 0}, {kNo, kNo, kNo, kNo}},
    {"DepthFour", TRACE_KIND_BUSY, 4, {0, 0, 0, 1}, {kNo, kNo, kNo, kNo}},
    {"DepthOfTheNextRecord", TRACE_KIND_NONE, 64, {0, 0, 0, 0}, {kNo, kNo, kNo, kNo}},
};

class TraceWrite : public testing::TestWithParam<TraceCall> {};

TEST_P(TraceWrite, RaisesTheCounterOfItsKindAndWritesOnlyItsByte) {
  const TraceCall& c = GetParam();
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "reader table" : "writer table");
    DebugArea area = fresh_debug_area();
    DebugArea expected = area;
    Record& want = reader ? expected.readers()[0] : expected.writers()[0];
    plant(want, id_of(kCaller), kCaller);
    want.lockCnt = c.counts[0];
    want.unlockCnt = c.counts[1];
    want.tryCnt = c.counts[2];
    want.busyCnt = c.counts[3];
    std::memcpy(want.semas, c.semas, sizeof want.semas);

    (reader ? zrq_shared_memory_interface_debug_trace_reader
            : zrq_shared_memory_interface_debug_trace_writer)(kCaller, kSema, c.depth,
                                                              area.writers(), c.kind);
    EXPECT_TRUE(same_area(area, expected));
  }
}

INSTANTIATE_TEST_SUITE_P(, TraceWrite, testing::ValuesIn(kTraceCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Finding a record: address first, then text ---------------------------------------------

TEST(TraceSearch, RecordHoldingTheCallersAddressIsFoundWithoutComparingNames) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "table full" : "free records left");
    DebugArea area = fresh_debug_area();
    Record* writers = area.writers();
    // The first record bears the caller's name under another process's address; the second
    // bears the caller's address (another process matched it there) under another name.
    plant(writers[0], kOtherProcessId, kCaller);
    plant(writers[1], id_of(kCaller), "another name");
    if (full) {
      plant(writers[2], kOtherProcessId + 1, "third");
      plant(writers[3], kOtherProcessId + 2, "fourth");
    }
    const DebugArea before = area;

    EXPECT_EQ(search(kCaller, writers, kWriters), &writers[1]);
    EXPECT_TRUE(same_area(area, before));
  }
}

TEST(TraceSearch, OverNoRecordsFindsNothingEvenWhereTheCallerWouldMatch) {
  DebugArea area = fresh_debug_area();
  plant(area.writers()[0], id_of(kCaller), kCaller);
  const DebugArea before = area;
  for (const std::int32_t count : {0, -1}) {
    EXPECT_EQ(search(kCaller, area.writers(), count), nullptr) << count;
  }
  EXPECT_EQ(search(kCaller, nullptr, kWriters), nullptr);
  EXPECT_TRUE(same_area(area, before));
}

// A record that another process filled with 40 characters and no NUL: the name is compared
// over the 40 bytes of its field, never into the record that follows.
TEST(TraceSearch, StoredNameIsReadNoFurtherThanItsField) {
  DebugArea area = fresh_debug_area();
  Record* writers = area.writers();
  writers[0].pCallerId = kOtherProcessId;
  std::memset(writers[0].callerName, 'n', sizeof writers[0].callerName);
  const std::string caller = std::string(sizeof writers[0].callerName, 'n') + "-and-more";

  EXPECT_EQ(search(caller.c_str(), writers, kWriters), &writers[0]);
  EXPECT_EQ(writers[0].pCallerId, id_of(caller.c_str()));
  EXPECT_EQ(writers[1].pCallerId, 0U);
}

// The null name's address is 0, the mark of a free record: it is given the first free record
// without claiming it.
TEST(TraceSearch, NullNameUsesTheFirstFreeRecordWithoutClaimingIt) {
  DebugArea area = fresh_debug_area();
  Record* writers = area.writers();
  const std::string first = "first";
  const std::string second = "second";
  const std::string third = "third";
  const std::string fourth = "fourth";
  search(first.c_str(), writers, kWriters);
  search(second.c_str(), writers, kWriters);

  zrq_shared_memory_interface_debug_trace_writer(nullptr, SEMA_NO_ACCESSING, 2, writers,
                                                 TRACE_KIND_TRY);
  EXPECT_EQ(writers[2].pCallerId, 0U);
  EXPECT_STREQ(writers[2].callerName, "");
  EXPECT_EQ(writers[2].tryCnt, 1U);
  EXPECT_EQ(semas_of(writers[2]), (Semas{kNone, kNone, SEMA_NO_ACCESSING, kNone}));

  // The next caller to claim the record starts from what the null name left there.
  zrq_shared_memory_interface_debug_trace_writer(third.c_str(), kNone, 2, writers, TRACE_KIND_TRY);
  expect_claimed_by(writers[2], third);
  EXPECT_EQ(writers[2].tryCnt, 2U);
  EXPECT_EQ(writers[2].semas[2], kNone);

  search(fourth.c_str(), writers, kWriters);
  const DebugArea full = area;
  EXPECT_EQ(search(nullptr, writers, kWriters), nullptr);
  zrq_shared_memory_interface_debug_trace_writer(nullptr, SEMA_NO_WAITING, 0, writers,
                                                 TRACE_KIND_LOCK);
  EXPECT_TRUE(same_area(area, full));
}

// Two names of the same text at different addresses, as two processes have them.
struct NamePair {
  const char* name;
  std::string first;
  std::string second;
  bool sameRecord;
};

void PrintTo(const NamePair& p, std::ostream* os) { *os << p.name; }

const std::string kLong(kStored, 'x');

const NamePair kNamePairs[] = {
    {"ThirtyEightCharactersAreStoredWholeAndFoundAgain", kLong, kLong, true},
    {"ThirtyNineCharactersAreCutAndNeverFoundAgain", kLong + "9", kLong + "9", false},
    {"LongerNamesAreCutAndNeverFoundAgain", kLong + "-0123456789", kLong + "-0123456789", false},
    {"TwoNamesAgreeingInThirtyEightCharacters", kLong + "A", kLong + "B", false},
};

class TraceNameAtAnotherAddress : public testing::TestWithParam<NamePair> {};

TEST_P(TraceNameAtAnotherAddress, FindsTheRecordByTextOnlyIfItWasStoredWhole) {
  const NamePair& p = GetParam();
  ASSERT_NE(p.first.c_str(), p.second.c_str());
  DebugArea area = fresh_debug_area();
  Record* readers = area.readers();

  ASSERT_EQ(search(p.first.c_str(), readers, kReaders), &readers[0]);
  expect_claimed_by(readers[0], p.first);

  Record* found = search(p.second.c_str(), readers, kReaders);
  ASSERT_EQ(found, &readers[p.sameRecord ? 0 : 1]);
  expect_claimed_by(*found, p.second);
  EXPECT_EQ(std::string(readers[0].callerName), p.first.substr(0, kStored));
  EXPECT_EQ(readers[p.sameRecord ? 1 : 2].pCallerId, 0U);
}

INSTANTIATE_TEST_SUITE_P(, TraceNameAtAnotherAddress, testing::ValuesIn(kNamePairs),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Records shared between processes -------------------------------------------------------

// A child's exit status: 0 when its search found the record it expected.
int expect_found(Record* found, Record* expected) { return found == expected ? 0 : 1; }

class TraceSharedRecords : public testing::Test {
 protected:
  void SetUp() override { *area_ = fresh_debug_area(); }

  Record* writers() { return area_->writers(); }

  // The caller's name as another process holds it: the same text at another address.
  static int trace_from_another_process(DebugArea& area, Record* expected) {
    const std::string copy = kCaller;
    const int status = expect_found(search(copy.c_str(), area.writers(), kWriters), expected);
    zrq_shared_memory_interface_debug_trace_writer(copy.c_str(), SEMA_NO_ACCESSING, 1,
                                                   area.writers(), TRACE_KIND_UNLOCK);
    return status;
  }

  SharedMapping<DebugArea> area_;
};

TEST_F(TraceSharedRecords, CopyOfTheNameTakesTheRecordOverWhileOneIsFree) {
  zrq_shared_memory_interface_debug_trace_writer(kCaller, SEMA_NO_WAITING, 0, writers(),
                                                 TRACE_KIND_LOCK);
  DebugArea& area = *area_;
  ASSERT_EQ(run_in_child([&] { return trace_from_another_process(area, &area.writers()[0]); }), 0);

  // The record now holds the other process's address, and its counts went on.
  const Record& record = writers()[0];
  EXPECT_NE(record.pCallerId, id_of(kCaller));
  EXPECT_NE(record.pCallerId, 0U);
  EXPECT_STREQ(record.callerName, kCaller);
  EXPECT_EQ(record.lockCnt, 1U);
  EXPECT_EQ(record.unlockCnt, 1U);
  EXPECT_EQ(semas_of(record), (Semas{SEMA_NO_WAITING, SEMA_NO_ACCESSING, kNone, kNone}));
  EXPECT_EQ(writers()[1].pCallerId, 0U);

  // This process finds it again by its text and takes it back.
  zrq_shared_memory_interface_debug_trace_writer(kCaller, kNone, 0, writers(), TRACE_KIND_LOCK);
  EXPECT_EQ(record.pCallerId, id_of(kCaller));
  EXPECT_EQ(record.lockCnt, 2U);
  EXPECT_EQ(writers()[1].pCallerId, 0U);
}

TEST_F(TraceSharedRecords, CopyOfTheNameFindsNothingOnceTheTableIsFull) {
  const char* const others[] = {"first", "second", "third"};
  search(others[0], writers(), kWriters);
  search(kCaller, writers(), kWriters);
  search(others[1], writers(), kWriters);
  search(others[2], writers(), kWriters);
  const DebugArea full = *area_;

  DebugArea& area = *area_;
  EXPECT_EQ(run_in_child([&] { return trace_from_another_process(area, nullptr); }), 0);
  EXPECT_TRUE(same_area(*area_, full));
}

// Racing children that take each table in step, so that their calls meet in its records.
constexpr int kRacers = 4;
constexpr int kTables = 2000;

struct RaceArea {
  std::atomic<int> arrived;
  Record tables[kTables][kWriters]{};
};

// Every racer waits here until all have finished the tables before `table`.
void meet_at(RaceArea& race, int table) {
  race.arrived.fetch_add(1);
  while (race.arrived.load() < kRacers * (table + 1)) {
    std::this_thread::yield();
  }
}

int run_racers(const std::function<int(int racer)>& body) {
  std::vector<ChildProcess> racers;
  racers.reserve(kRacers);
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&body, i] { return body(i); });
  }
  int failed = 0;
  for (ChildProcess& racer : racers) {
    failed += racer.wait() != 0;
  }
  return failed;
}

TEST(TraceRace, TracesOfOneNameKeepEveryCountInOneRecord) {
  constexpr std::uint32_t kCallsPerTable = 16;
  SharedMapping<RaceArea> race;
  ASSERT_EQ(run_racers([&](int) {
              for (int t = 0; t < kTables; ++t) {
                meet_at(*race, t);
                auto& table = race->tables[t];
                for (std::uint32_t n = 0; n < kCallsPerTable; ++n) {
                  zrq_shared_memory_interface_debug_trace_writer(kCaller, SEMA_NO_WAITING, 0, table,
                                                                 TRACE_KIND_BUSY);
                }
              }
              return kChildPassed;
            }),
            kChildPassed);

  int failures = 0;
  for (auto& table : race->tables) {
    // Forked racers hold the name at the same address, so they share one record.
    const bool one = table[0].pCallerId == id_of(kCaller) && table[1].pCallerId == 0 &&
                     table[0].busyCnt == kRacers * kCallsPerTable;
    failures += !one;
    if (!one && failures <= 3) {
      ADD_FAILURE() << "table " << &table - race->tables << ": busyCnt " << table[0].busyCnt
                    << ", second record " << (table[1].pCallerId == 0 ? "free" : "claimed")
                    << " with busyCnt " << table[1].busyCnt;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(TraceRace, ClaimsOfDifferentNamesGetOneRecordEach) {
  static const char* const kNames[kRacers] = {"racer_a", "racer_b", "racer_c", "racer_d"};
  SharedMapping<RaceArea> race;
  ASSERT_EQ(run_racers([&](int racer) {
              int lost = 0;
              for (int t = 0; t < kTables; ++t) {
                meet_at(*race, t);
                Record* record = search(kNames[racer], race->tables[t], kWriters);
                lost += record == nullptr || record->pCallerId != id_of(kNames[racer]);
              }
              return lost == 0 ? kChildPassed : kChildFailed;
            }),
            0);

  int failures = 0;
  for (auto& table : race->tables) {
    int holders[kRacers] = {};
    for (const Record& record : table) {
      for (int i = 0; i < kRacers; ++i) {
        holders[i] +=
            record.pCallerId == id_of(kNames[i]) && std::strcmp(record.callerName, kNames[i]) == 0;
      }
    }
    for (const int holder : holders) {
      failures += holder != 1;
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
