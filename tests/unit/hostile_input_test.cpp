// Every exported function fed null, invalid and out-of-range arguments: each gets the result the
// header documents, writes only where it may, and reads nothing outside what it was given.
// Under the asan preset an access outside a record or area fails the test on its own.
#include "ipc/semctl_argument.hpp"
#include "lock_calls.hpp"
#include "region_fixture.hpp"
#include "test_support.hpp"

#include <crashlog.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace zrqsm_test;

namespace {

using Handle = LIB_SHARED_MEM_IFACE_HANDLE;
using Area = LIB_SHARED_MEM_IFACE_MANAGMENT;
using Record = LIB_SHARED_MEM_IFACE_DEBUG_INFO;
// At 18 characters it fits whole in a record, which keeps at most 38 characters of a name, so
// records claimed with it compare equal without any cutting.
constexpr const char* kCaller = "hostile_input_test";

std::string tagged(const std::string& line) { return kTag + line; }
// Taken from strerror at run time, so the expected lines match the wording of whichever C library
// the test runs on. EINVAL is what semctl reports for an id that names no set.
std::string invalid_argument() { return std::strerror(EINVAL); }

// The crash log, as this program sees the library use it.
struct CrashLog {
  // Counted because the dumps tested here must append without opening or closing the crash log.
  // The object is shared by the whole program, so each test that looks at it resets it first.
  int opens = 0, closes = 0;
  std::string text;
} g_crashLog;

}  // namespace

extern "C" int opencrashlog(unsigned long) {
  ++g_crashLog.opens;
  return 0;
}
// printf-like, as the platform's crashlog.h declares it.
extern "C" __attribute__((format(printf, 1, 2))) int appendtocrashlog(const char* format, ...) {
  // vsnprintf cuts a longer append to 511 characters and a NUL, so a line that outgrew the buffer
  // would show as a text mismatch and not as an overrun.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_crashLog.text += line;
  return 0;
}
extern "C" int closecrashlog(void) {
  ++g_crashLog.closes;
  return 0;
}

namespace {

// A management area of the caller's own, on the heap so the sanitizer guards both ends, in the
// state a fresh region has.
std::unique_ptr<Area> fresh_area() {
  auto area = std::make_unique<Area>();
  // Every byte counts, because several tests compare whole areas or records with memcmp.
  std::memset(area.get(), 0, sizeof(Area));
  // One call with the address of the writer table prepares both tables: the dump of garbage names
  // below expects ff in the semaphore bytes of the reader records too.
  zrq_shared_memory_interface_debug_initialize(area->writerInfos);
  return area;
}

// ---- Registration ----

struct RefusedRegistration {
  const char* name;
  std::int32_t projId;
  std::uint32_t size;
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure;
// without it the struct would appear as raw bytes.
void PrintTo(const RefusedRegistration& r, std::ostream* os) { *os << r.name; }

// The three texts are compared character for character after the tag, line breaks included, so a
// change of wording in the library has to be made here as well.
constexpr const char* kInvalidRegion = "Invalid proj_id\n!";
constexpr const char* kZeroSize = "Size must be greater than zero!\n";
constexpr const char* kTooLarge = "Size too large!\n";

// The first row has both arguments bad and expects the region line, which fixes the order of the
// checks: region first, then size. In the last row 4294967295 - 1343 is 4294965952; adding 1344
// gives 4294967296, which is 0 in 32 bits, so an unchecked sum would ask for an empty segment.
const RefusedRegistration kRefusedRegistrations[] = {
    {"RegionZeroSizeZero", 0, 0, kInvalidRegion},
    {"RegionMinusOne", -1, 4096, kInvalidRegion},
    {"RegionMin", INT32_MIN, 1, kInvalidRegion},
    {"RegionMax", INT32_MAX, 1, kInvalidRegion},
    {"RegionNextToAValidOne", LIB_SHARED_MEM_IFACE_REGION_1 + 1, 1, kInvalidRegion},
    // The same low 8 bits as region 1, so ftok would give region 1's key.
    {"RegionSharingAKeyByte", LIB_SHARED_MEM_IFACE_REGION_1 + 256, 1, kInvalidRegion},
    {"SizeZero", LIB_SHARED_MEM_IFACE_REGION_1, 0, kZeroSize},
    {"SizeMax", LIB_SHARED_MEM_IFACE_REGION_2, UINT32_MAX, kTooLarge},
    // The first size whose segment (size + 1344) no longer fits in 32 bits.
    {"SizeWrappingTheSegment", LIB_SHARED_MEM_IFACE_REGION_3, UINT32_MAX - 1343, kTooLarge},
};

class RegistrationRefuses : public testing::TestWithParam<RefusedRegistration> {};

TEST_P(RegistrationRefuses, WithItsLineAndNoIpcObject) {
  const RefusedRegistration& r = GetParam();
  // Looks up the sets of all three valid regions, since a wrongly accepted number could surface
  // under another region's key, as region 1 + 256 would under region 1's.
  const auto sets = [] {
    return std::array<int, 3>{find_semaphore_set(LIB_SHARED_MEM_IFACE_REGION_1),
                              find_semaphore_set(LIB_SHARED_MEM_IFACE_REGION_2),
                              find_semaphore_set(LIB_SHARED_MEM_IFACE_REGION_3)};
  };
  // Compared with the state afterwards instead of with "no set", so the test also holds when a set
  // already exists for one of the regions.
  const std::array<int, 3> before = sets();
  CapturedLog log;
  EXPECT_EQ(zrq_shared_memory_interface_register(r.projId, r.size), nullptr);
  EXPECT_EQ(log.text(), tagged(r.line));
  EXPECT_EQ(sets(), before);
}

INSTANTIATE_TEST_SUITE_P(BadArguments, RegistrationRefuses,
                         testing::ValuesIn(kRefusedRegistrations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Unregistration, NullHandleDoesNothing) {
  CapturedLog log;
  zrq_shared_memory_interface_unregister(nullptr);
  // The call has no result to check, so its effects stand in for it: no error line, and the log
  // stream it was given is still usable.
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(log.still_open());
}

// ---- Lock calls ----

// Each lock call against the three handles it must refuse or survive: a null handle, one with no
// management area, and one whose semaphore set id names no set.
class LockCallRefuses : public testing::TestWithParam<LockCallOnMissingSet> {};

TEST_P(LockCallRefuses, NullHandleWithMinusThreeAndNoLine) {
  CapturedLog log;
  EXPECT_EQ(GetParam().call(nullptr, kCaller), ZRQSM_NULL_HANDLE);
  // With the name missing too, the result must stay the same, so the handle has to be checked
  // before anything is done with the name.
  EXPECT_EQ(GetParam().call(nullptr, nullptr), ZRQSM_NULL_HANDLE);
  EXPECT_EQ(log.text(), "");
}

TEST_P(LockCallRefuses, HandleWithoutManagementAreaWithMinusOneAndNoLine) {
  CapturedLog log;
  Handle handle{};
  // The missing area must be noticed before the set is used: with an area present, this same id
  // makes the next test expect an error line, while here the log must stay empty.
  handle.semId = -1;
  EXPECT_EQ(GetParam().call(&handle, kCaller), ZRQSM_NO_MANAGEMENT_AREA);
  EXPECT_EQ(log.text(), "");
}

TEST_P(LockCallRefuses, SetThatDoesNotExistWithItsResultAndOneLine) {
  CapturedLog log;
  // The area is valid here, so the id of -1 is the one thing wrong and the call gets as far as its
  // first semaphore operation. The result and the start of the line differ by call and come from
  // the parameter.
  auto area = fresh_area();
  Handle handle{};
  handle.pManagment = area.get();
  handle.semId = -1;
  EXPECT_EQ(GetParam().call(&handle, kCaller), GetParam().result);
  EXPECT_EQ(log.text(), tagged(GetParam().line + invalid_argument() + "\n"));
  // A failed call must leave the shared counts and the handle's own count at zero; a count left
  // behind would stand for a lock that nobody holds.
  EXPECT_EQ(area->readerCount, 0U);
  EXPECT_EQ(area->writerActive, 0U);
  EXPECT_EQ(handle.readerLocks, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryLockCall, LockCallRefuses, testing::ValuesIn(kLockCallsOnMissingSet),
                         [](const auto& info) { return std::string(info.param.name); });

using LiveRegion = RegisteredRegionTest;

// A null name matches the first free record without claiming it, so it is traced nowhere that
// a dump shows, and a full table traces it not at all.
TEST_F(LiveRegion, NullCallerNameLocksAndUnlocksAndClaimsNoRecord) {
  // Each lock is released before the next is taken, as readers and writers exclude each other and
  // a second lock by the same process could wait on itself. A successful try-lock is released by
  // the ordinary writer unlock.
  const auto lockAndUnlockEach = [this] {
    EXPECT_EQ(zrq_shared_memory_interface_reader_lock(handle_, nullptr), ZRQSM_OK);
    EXPECT_EQ(zrq_shared_memory_interface_reader_unlock(handle_, nullptr), ZRQSM_OK);
    EXPECT_EQ(zrq_shared_memory_interface_writer_lock(handle_, nullptr), ZRQSM_OK);
    EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(handle_, nullptr), ZRQSM_OK);
    EXPECT_EQ(zrq_shared_memory_interface_writer_try_lock(handle_, nullptr), ZRQSM_OK);
    EXPECT_EQ(zrq_shared_memory_interface_writer_unlock(handle_, nullptr), ZRQSM_OK);
  };
  lockAndUnlockEach();
  // A pCallerId of 0 marks a record as free, so after six calls without a name the first record of
  // each table must still be open to the next caller.
  EXPECT_EQ(area().writerInfos[0].pCallerId, 0U);
  EXPECT_EQ(area().readerInfos[0].pCallerId, 0U);

  // One name for each of the four writer records. The reader table stays empty, so in the second
  // round the writer calls meet a full table and the reader calls a free one.
  static const char* const kNames[] = {"w1", "w2", "w3", "w4"};
  for (const char* name : kNames) {
    ASSERT_NE(
        zrq_shared_memory_interface_debug_search_or_create_element(name, area().writerInfos, 4),
        nullptr);
  }
  lockAndUnlockEach();
  EXPECT_EQ(area().readerCount, 0U);
  EXPECT_EQ(area().writerActive, 0U);
  // Each of the five semaphores is free at 1. A release missed in either round would leave a 0,
  // and one made twice would leave a 2.
  EXPECT_EQ(semaphore_values(handle_->semId), (std::array<int, 5>{1, 1, 1, 1, 1}));
  EXPECT_EQ(log_.text(), "");
}

// ---- Trace records ----

TEST(TraceRecords, NullAddressesAreIgnored) {
  // Most of these calls return nothing to compare; surviving them is the check. The search alone
  // can report, and it does so with a null result.
  zrq_shared_memory_interface_debug_initialize(nullptr);
  zrq_shared_memory_interface_debug_write_infos(nullptr, TRACE_KIND_LOCK, 1, 0);
  zrq_shared_memory_interface_debug_trace_reader(kCaller, 1, 0, nullptr, TRACE_KIND_LOCK);
  zrq_shared_memory_interface_debug_trace_writer(kCaller, 1, 0, nullptr, TRACE_KIND_LOCK);
  zrq_shared_memory_interface_debug_trace_reader(nullptr, 1, 0, nullptr, TRACE_KIND_LOCK);
  EXPECT_EQ(zrq_shared_memory_interface_debug_search_or_create_element(kCaller, nullptr, 4),
            nullptr);
}

TEST(TraceRecords, SearchOverNoRecordsFindsNothing) {
  auto area = fresh_area();
  const auto before = *area;
  // Taken as unsigned, a count of -1 would mean 4294967295 records and a walk far past the table.
  // The fresh table has free records, so a search that looked at even one would claim it and fail
  // the comparison below.
  for (std::int32_t count : {0, -1, -16, INT32_MIN}) {
    EXPECT_EQ(zrq_shared_memory_interface_debug_search_or_create_element(kCaller, area->writerInfos,
                                                                         count),
              nullptr)
        << count;
  }
  EXPECT_EQ(std::memcmp(&before, area.get(), sizeof(Area)), 0);
}

TEST(TraceRecords, OverlongNameIsCutInsideItsRecord) {
  auto area = fresh_area();
  const std::string name(200, 'n');
  // A count of 1 allows the first record alone to be claimed, although the table has three more
  // behind it.
  Record* record = zrq_shared_memory_interface_debug_search_or_create_element(name.c_str(),
                                                                              area->writerInfos, 1);
  ASSERT_EQ(record, &area->writerInfos[0]);
  // Building the string reads up to the first NUL, so this also proves that the cut name is
  // terminated: 38 characters and the NUL take 39 of the field's 40 bytes.
  EXPECT_EQ(std::string(record->callerName), std::string(38, 'n'));
  // The next record is as fresh as it was.
  const auto reference = fresh_area();
  EXPECT_EQ(std::memcmp(&area->writerInfos[1], &reference->writerInfos[1], sizeof(Record)), 0);
}

// One write-infos call on a fresh, claimed record, and the record it must leave.
struct WriteInfos {
  const char* name;
  // The kind picks the counter to raise, and the depth is the index into semas where the semaphore
  // number goes. The two are checked apart: a bad kind still stores the byte, and a bad depth
  // still counts.
  std::int32_t kind, sema, depth;
  std::uint32_t counts[4];  // lock, unlock, try, busy
  std::uint8_t semas[4];
};

void PrintTo(const WriteInfos& w, std::ostream* os) { *os << w.name; }

// The mark of an unused place in semas, shown as ff in a dump.
constexpr std::uint8_t kNo = TRACE_NO_SEMA;
// For example, KindAboveBusy raises no counter but puts 1 into semas[0], while DepthFour raises
// the unlock counter and stores nothing, as the valid indices are 0 to 3. The sema 0x1234 at depth
// 3 leaves 0x34 in the last byte.
const WriteInfos kWriteInfos[] = {
    {"KindAboveBusy", 4, 1, 0, {0, 0, 0, 0}, {1, kNo, kNo, kNo}},
    {"KindBelowNone", -2, 1, 0, {0, 0, 0, 0}, {1, kNo, kNo, kNo}},
    {"KindMin", INT32_MIN, 1, 1, {0, 0, 0, 0}, {kNo, 1, kNo, kNo}},
    {"KindMax", INT32_MAX, 1, 1, {0, 0, 0, 0}, {kNo, 1, kNo, kNo}},
    {"DepthMinusOne", TRACE_KIND_LOCK, 1, -1, {1, 0, 0, 0}, {kNo, kNo, kNo, kNo}},
    {"DepthFour", TRACE_KIND_UNLOCK, 1, 4, {0, 1, 0, 0}, {kNo, kNo, kNo, kNo}},
    {"DepthPastTheRecord", TRACE_KIND_TRY, 1, 64, {0, 0, 1, 0}, {kNo, kNo, kNo, kNo}},
    {"DepthMin", TRACE_KIND_BUSY, 1, INT32_MIN, {0, 0, 0, 1}, {kNo, kNo, kNo, kNo}},
    {"DepthMax", TRACE_KIND_LOCK, 1, INT32_MAX, {1, 0, 0, 0}, {kNo, kNo, kNo, kNo}},
    // The semaphore number is stored as its low byte.
    {"SemaAboveAByte", TRACE_KIND_NONE, 0x1234, 3, {0, 0, 0, 0}, {kNo, kNo, kNo, 0x34}},
    {"SemaMinusOne", TRACE_KIND_NONE, -1, 2, {0, 0, 0, 0}, {kNo, kNo, 0xFF, kNo}},
};

class WriteInfosOutOfRange : public testing::TestWithParam<WriteInfos> {};

TEST_P(WriteInfosOutOfRange, ChangesOnlyItsCounterAndByte) {
  const WriteInfos& w = GetParam();
  auto area = fresh_area();
  Record* record =
      zrq_shared_memory_interface_debug_search_or_create_element(kCaller, area->writerInfos, 4);
  ASSERT_NE(record, nullptr);
  // Copied after the claim, so the name and id are already in the expectation and just the
  // counters and bytes of the row are put on top. Comparing whole areas then catches a write to
  // any other record or field.
  auto expected = std::make_unique<Area>(*area);
  Record& want = expected->writerInfos[0];
  want.lockCnt = w.counts[0];
  want.unlockCnt = w.counts[1];
  want.tryCnt = w.counts[2];
  want.busyCnt = w.counts[3];
  std::memcpy(want.semas, w.semas, 4);

  zrq_shared_memory_interface_debug_write_infos(record, w.kind, w.sema, w.depth);
  EXPECT_EQ(std::memcmp(area.get(), expected.get(), sizeof(Area)), 0);

  // The trace calls take the same path through the caller's record.
  auto traced = fresh_area();
  // No record is claimed beforehand: the trace call has to find or claim one by name itself, and
  // must end with the same bytes as the direct call.
  zrq_shared_memory_interface_debug_trace_writer(kCaller, w.sema, w.depth, traced->writerInfos,
                                                 w.kind);
  EXPECT_EQ(std::memcmp(&traced->writerInfos[0], &want, sizeof(Record)), 0);
  // The address passed is that of the writer table, yet the record must turn up in the reader
  // table: the call gets from one to the other itself.
  zrq_shared_memory_interface_debug_trace_reader(kCaller, w.sema, w.depth, traced->writerInfos,
                                                 w.kind);
  EXPECT_EQ(std::memcmp(&traced->readerInfos[0], &want, sizeof(Record)), 0);
}

INSTANTIATE_TEST_SUITE_P(BadArguments, WriteInfosOutOfRange, testing::ValuesIn(kWriteInfos),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Dumps ----

// One dump call given what it must not dereference, and what it may write: to the stream, the
// error log and the crash log.
struct DumpCall {
  // An empty expected string means that nothing may be written to that place. The calls that
  // ignore the stream still get one, so stray output would be seen.
  const char* name;
  std::function<void(FILE* stream)> call;
  std::string stream;
  std::string log;
  std::string crashLog;
};

void PrintTo(const DumpCall& d, std::ostream* os) { *os << d.name; }

// Both pointers are null, so a dump must stop before it reads a counter. It lives at namespace
// scope because the calls that take its address run long after the table is built.
const Handle kNoArea = {nullptr, kRegion, 64, -1, -1, 0, 0, nullptr};
const std::string kGetAllFailed = "semctl GETALL failed: ";
const std::string kSemHeading = "Values of all used semas:\n";

std::vector<DumpCall> dump_calls() {
  // The ids -1, INT32_MIN and INT32_MAX name no set and fail alike, so their rows share this line.
  // Their heading is still expected, as it is written before the values are read.
  const std::string getAllLine = tagged(kGetAllFailed + invalid_argument() + "!\n");
  return {
      {"FullDumpNullHandle",
       [](FILE* s) { zrq_shared_memory_interface_write_statistic_and_debuginfos(nullptr, s); }, "",
       "", ""},
      {"FullDumpNoArea",
       [](FILE* s) { zrq_shared_memory_interface_write_statistic_and_debuginfos(&kNoArea, s); }, "",
       "", ""},
      {"FullDumpNullStream",
       [](FILE*) {
         const auto area = fresh_area();
         Handle handle{};
         handle.pManagment = area.get();
         // A second trap besides the null stream: a dump that went on to read the semaphores would
         // fail on this id and log a line, but the row expects an empty log.
         handle.semId = -1;
         zrq_shared_memory_interface_write_statistic_and_debuginfos(&handle, nullptr);
       },
       "", "", ""},
      {"SemValuesMinusOne",
       [](FILE* s) { zrq_shared_memory_interface_write_semvalues_file(-1, s); }, kSemHeading,
       getAllLine, ""},
      {"SemValuesMin",
       [](FILE* s) { zrq_shared_memory_interface_write_semvalues_file(INT32_MIN, s); }, kSemHeading,
       getAllLine, ""},
      {"SemValuesMax",
       [](FILE* s) { zrq_shared_memory_interface_write_semvalues_file(INT32_MAX, s); }, kSemHeading,
       getAllLine, ""},
      {"SemValuesNullStream",
       [](FILE*) { zrq_shared_memory_interface_write_semvalues_file(-1, nullptr); }, "", "", ""},
      {"RecordsNullArea", [](FILE* s) { zrq_shared_memory_interface_debug_write_file(s, nullptr); },
       "", "", ""},
      {"RecordsNullStream",
       [](FILE*) {
         // The records are valid, so the null stream alone must stop the dump.
         const auto area = fresh_area();
         zrq_shared_memory_interface_debug_write_file(nullptr, area->writerInfos);
       },
       "", "", ""},
      {"CrashLogNullHandle", [](FILE*) { zrq_shared_memory_interface_write_crashlog(nullptr, 0); },
       "", "", ""},
      {"CrashLogNoArea",
       [](FILE*) { zrq_shared_memory_interface_write_crashlog(&kNoArea, ULONG_MAX); }, "", "", ""},
      {"CrashLogSemValuesMinusOne",
       [](FILE*) { zrq_shared_memory_interface_write_semvalues_crashlog(-1); }, "", getAllLine,
       kSemHeading},
      {"CrashLogRecordsNullArea",
       [](FILE*) { zrq_shared_memory_interface_debug_write_crashlog(nullptr); }, "", "", ""},
  };
}

class DumpGiven : public testing::TestWithParam<DumpCall> {};

TEST_P(DumpGiven, BadArgumentsWritesOnlyWhatItMay) {
  const DumpCall& d = GetParam();
  g_crashLog = {};
  CapturedLog log;
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  d.call(stream);
  // The buffer and size of a memory stream are reliable only after a flush or close, so the stream
  // is closed before the text is read. The buffer then belongs to the caller and is freed below.
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size), d.stream);
  std::free(text);
  EXPECT_EQ(log.text(), d.log);
  EXPECT_EQ(g_crashLog.text, d.crashLog);
  // Holds for each row: the full dumps are refused before they open the crash log, and the partial
  // ones append without opening or closing it.
  EXPECT_EQ(g_crashLog.opens, 0);
  EXPECT_EQ(g_crashLog.closes, 0);
}

INSTANTIATE_TEST_SUITE_P(BadArguments, DumpGiven, testing::ValuesIn(dump_calls()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every record claimed, every name 40 bytes without a NUL: each dump prints 40 characters of a
// name and stops at the end of the table.
TEST(DumpOfGarbage, UnterminatedNamesPrintFortyCharactersAndTablesEnd) {
  g_crashLog = {};
  auto area = fresh_area();
  for (Record& r : area->writerInfos) {
    // Any value but 0 makes a record count as claimed, so neither table has a free record that
    // could end the dump early.
    r.pCallerId = 1;
    std::memset(r.callerName, 'w', sizeof r.callerName);
  }
  for (Record& r : area->readerInfos) {
    r.pCallerId = 1;
    std::memset(r.callerName, 'r', sizeof r.callerName);
  }
  // Builds the expected text of one table. The id shown is the address of the name field inside
  // the record, so it has to be taken from the live area. A row needs about 80 characters, well
  // within the 128 of the buffer.
  const auto records = [&](const Record* table, int count, char letter) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      char line[128];
      std::snprintf(line, sizeof line, "User %d:\ncaller (id=%p) %s:\n", i + 1,
                    static_cast<const void*>(table[i].callerName), std::string(40, letter).c_str());
      text += line;
      text += "lock=0 unlock=0 semas=[ff:ff:ff:ff]\n";
    }
    return text;
  };
  // Four writer records and then sixteen reader records. As the tables lie one behind the other, a
  // writer dump that ran on would show a reader's name as "User 5".
  const std::string expected = "SHARED MEM SEMA DEBUG INFO:\nWriter infos:\n" +
                               records(area->writerInfos, 4, 'w') + "Reader infos:\n" +
                               records(area->readerInfos, 16, 'r') + "\n";
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  zrq_shared_memory_interface_debug_write_file(stream, area->writerInfos);
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size), expected);
  std::free(text);
  // The same text is expected from both sinks, since the trace records carry no layout of their
  // own for the crash log.
  zrq_shared_memory_interface_debug_write_crashlog(area->writerInfos);
  EXPECT_EQ(g_crashLog.text, expected);
}

// A set under any id may have another number of semaphores than a region's five. The value dumps
// read five values and no more: a larger set shows its first five, a smaller one fails the read.
struct PlantedSetDump {
  int semaphores;
  std::string values;  // the lines after the heading; empty: the read fails
};

void PrintTo(const PlantedSetDump& d, std::ostream* os) { *os << d.semaphores << " semaphores"; }

// GETALL stores one value for every semaphore of a set, whatever room the caller has: 64 here,
// where a region's set needs five. The set of three covers the opposite case, with too few values
// to show.
const PlantedSetDump kPlantedSetDumps[] = {
    {64,
     "    SEMA_NO_WAITING: 1000\n    SEMA_NO_ACCESSING: 1001\n    SEMA_COUNTER_MUTEX: 1002\n"
     "    SEMA_TRY_WR_LOCK: 1003\n    SEMA_LIB_MGR: 1004\n\n"},
    {3, ""},
};

class ValueDumpOfPlantedSet : public testing::TestWithParam<PlantedSetDump> {};

TEST_P(ValueDumpOfPlantedSet, ReadsNoMoreThanFiveValues) {
  const PlantedSetDump& d = GetParam();
  // IPC_PRIVATE makes a new set without a key, so it cannot collide with the set of a region.
  const int semId = semget(IPC_PRIVATE, d.semaphores, IPC_CREAT | 0600);
  ASSERT_NE(semId, -1);
  std::vector<unsigned short> values(static_cast<std::size_t>(d.semaphores));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Distinct values tie each printed line to its semaphore: the fifth must show 1004, and a
    // shifted index would show at once. The largest, 1063, is well below the system's usual limit
    // for a semaphore value.
    values[i] = static_cast<unsigned short>(1000 + i);
  }
  // SETALL ignores the semaphore number and reads as many values as the set has, so the vector
  // must have exactly that size.
  ASSERT_EQ(semctl(semId, 0, SETALL, zrqsm::SemctlArgument{.array = values.data()}), 0);
  const std::string log =
      d.values.empty() ? tagged(kGetAllFailed + invalid_argument() + "!\n") : std::string();

  g_crashLog = {};
  CapturedLog captured;
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  zrq_shared_memory_interface_write_semvalues_file(semId, stream);
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size), kSemHeading + d.values);
  std::free(text);
  EXPECT_EQ(captured.text(), log);

  zrq_shared_memory_interface_write_semvalues_crashlog(semId);
  EXPECT_EQ(g_crashLog.text, kSemHeading + d.values);
  // The captured log keeps growing, so after the second dump it holds the line twice for the set
  // of three, and still nothing for the set of 64.
  EXPECT_EQ(captured.text(), log + log);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ValueDumpOfPlantedSet, testing::ValuesIn(kPlantedSetDumps),
                         [](const auto& info) {
                           return std::to_string(info.param.semaphores) + "Semaphores";
                         });

// ---- Statistics snapshot and timer ----

struct StatsCall {
  const char* name;
  // Each flag takes one argument away from an otherwise valid call. The row with both handle and
  // destination missing expects the null-handle result, so the handle is checked first.
  bool nullHandle, noArea, nullDest;
  std::int32_t expected;
};

void PrintTo(const StatsCall& s, std::ostream* os) { *os << s.name; }

const StatsCall kStatsCalls[] = {
    {"NullHandle", true, false, false, ZRQSM_NULL_HANDLE},
    {"NullHandleAndDestination", true, false, true, ZRQSM_NULL_HANDLE},
    {"NoArea", false, true, false, ZRQSM_NO_MANAGEMENT_AREA},
    {"NullDestination", false, false, true, ZRQSM_NO_MANAGEMENT_AREA},
};

class StatsRefuses : public testing::TestWithParam<StatsCall> {};

TEST_P(StatsRefuses, AndCopiesNothing) {
  const StatsCall& s = GetParam();
  auto area = fresh_area();
  // A value other than 0 in the source, so that the statistics differ from an empty record as well
  // as from the pattern below.
  area->stats.readerLock = 7;
  Handle handle{};
  handle.pManagment = s.noArea ? nullptr : area.get();
  LIB_SHARED_MEM_IFACE_STATS dest;
  // A pattern instead of zeros: most statistics of the area are 0, and copying them over a zeroed
  // destination would go unseen.
  std::memset(&dest, 0xAB, sizeof dest);
  const LIB_SHARED_MEM_IFACE_STATS untouched = dest;
  EXPECT_EQ(zrq_shared_memory_interface_get_stats(s.nullHandle ? nullptr : &handle,
                                                  s.nullDest ? nullptr : &dest),
            s.expected);
  EXPECT_EQ(std::memcmp(&dest, &untouched, sizeof dest), 0);
}

INSTANTIATE_TEST_SUITE_P(BadArguments, StatsRefuses, testing::ValuesIn(kStatsCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ElapsedSecs, NullStampGivesZero) {
  // Without a stamp there is nothing to measure from, so the result is 0 whether or not an update
  // was asked for.
  for (std::int32_t update : {0, 1, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(zrq_shared_memory_interface_utils_get_ElapsedSecs(nullptr, update), 0) << update;
  }
}

// The difference wraps in 32 bits for any stamp (UBSan would flag a signed overflow), and only
// update 1 moves the stamp.
TEST(ElapsedSecs, ExtremeStampsWrapAndOnlyUpdateOneMovesThem) {
  for (std::int32_t start : {INT32_MIN, -1, INT32_MAX}) {
    for (std::int32_t update : {0, 2, -1, INT32_MIN, INT32_MAX}) {
      // Set anew for each update value, so a stamp moved by one call cannot hide in the next. The
      // result is not looked at here, as it depends on the clock.
      std::int32_t stamp = start;
      zrq_shared_memory_interface_utils_get_ElapsedSecs(&stamp, update);
      EXPECT_EQ(stamp, start) << start << " " << update;
    }
    std::int32_t stamp = start;
    const std::int32_t elapsed = zrq_shared_memory_interface_utils_get_ElapsedSecs(&stamp, 1);
    // The clock's value is unknown, but start plus elapsed must equal the new stamp modulo 2^32.
    // With a start of -1 and a clock at 1000, elapsed is 1001, and 4294967295 + 1001 wraps to
    // 1000. The sum is made unsigned because there wrapping is defined.
    EXPECT_EQ(static_cast<std::uint32_t>(start) + static_cast<std::uint32_t>(elapsed),
              static_cast<std::uint32_t>(stamp))
        << start;
  }
}

}  // namespace
