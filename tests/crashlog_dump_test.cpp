// Dumps of a region's state into the crash log. The test program brings its own crash log, which
// records every call: the library resolves the three crash-log functions at run time, and those
// exported by the program come first.
#include "dump_scenario.hpp"
#include "region_fixture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/sem.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct CrashLogCall {
  enum Kind { kOpen, kAppend, kClose } kind;
  unsigned long argument;  // of an open
  std::string text;        // of an append, formatted
};

std::vector<CrashLogCall>& crash_log() {
  static std::vector<CrashLogCall> calls;
  return calls;
}

}  // namespace

extern "C" int opencrashlog(unsigned long arg) {
  crash_log().push_back({CrashLogCall::kOpen, arg, {}});
  return 0;
}

extern "C" int appendtocrashlog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  va_end(args);
  crash_log().push_back({CrashLogCall::kAppend, 0, text});
  return 0;
}

extern "C" int closecrashlog(void) {
  crash_log().push_back({CrashLogCall::kClose, 0, {}});
  return 0;
}

namespace {

using namespace zrqsm_test;

// Wider than 32 bits where unsigned long is, so a narrowed argument shows.
constexpr unsigned long kCrashLogArgument = ~0UL ^ 0x5a5aUL;

// The text of the appends among `calls`, in order; fails the test on an open or close.
std::string appends_only(const std::vector<CrashLogCall>& calls) {
  std::string text;
  for (const CrashLogCall& call : calls) {
    EXPECT_EQ(call.kind, CrashLogCall::kAppend) << "open or close among the appends";
    text += call.text;
  }
  return text;
}

// A full dump: one open with the argument unchanged, appends, one close. Returns the appended text.
std::string full_dump_appends(const std::vector<CrashLogCall>& calls) {
  if (calls.size() < 2) {
    ADD_FAILURE() << "a full dump opens and closes the crash log; calls: " << calls.size();
    return "";
  }
  EXPECT_EQ(calls.front().kind, CrashLogCall::kOpen);
  EXPECT_EQ(calls.front().argument, kCrashLogArgument);
  EXPECT_EQ(calls.back().kind, CrashLogCall::kClose);
  return appends_only({calls.begin() + 1, calls.end() - 1});
}

// The crash-log statistics lines carry no widths and no empty line after them.
const std::string kFreshStatistics =
    "Reader: Lock=0 Unlock=0 MaxReader=0 abort=0 unexpected=0\n"
    "Writer(TRY): cnt=0 succ=0 busy=0\n"
    "Writer: Lock=0 Unlock=0 UnlockBefore=0\n";

std::string full_dump_text(const std::string& counter, const std::string& semaphores,
                           const std::string& statistics, const std::string& records) {
  return counter + semaphores + "Statistik der Semaphoren:\n" + statistics + records;
}

class CrashLogDump : public RegisteredRegionTest {
 protected:
  void SetUp() override {
    RegisteredRegionTest::SetUp();
    crash_log().clear();
  }

  // The appended text of one full dump, checked for its open and close.
  [[nodiscard]] std::string full_dump() const {
    crash_log().clear();
    zrq_shared_memory_interface_write_crashlog(handle_, kCrashLogArgument);
    return full_dump_appends(crash_log());
  }
};

TEST_F(CrashLogDump, FreshRegionIsOneOpenTheAppendsInOrderAndOneClose) {
  EXPECT_EQ(full_dump(), full_dump_text(counter_text(0, 0, 0), semaphore_values_text(1),
                                        kFreshStatistics, trace_records_text("", "")));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(CrashLogDump, FirstReaderInsideShowsItsRecordAndTheTakenRoom) {
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle_, "first_reader"), ZRQSM_OK);

  const std::string reader = record_text(1, "first_reader", area().readerInfos[0],
                                         "lock=1 unlock=0 semas=[ff:ff:01:ff]\n");
  EXPECT_EQ(full_dump(), full_dump_text(counter_text(1, 0, 0), semaphore_values_text(0),
                                        "Reader: Lock=1 Unlock=0 MaxReader=1 abort=0 unexpected=0\n"
                                        "Writer(TRY): cnt=0 succ=0 busy=0\n"
                                        "Writer: Lock=0 Unlock=0 UnlockBefore=0\n",
                                        trace_records_text("", reader)));
}

TEST_F(CrashLogDump, FullTablesAppendEveryRecordNumberedAndEveryStatistic) {
  ASSERT_NO_FATAL_FAILURE(fill_both_tables(handle_));
  // The caller's data right after the last reader record must not be taken for a record.
  std::memset(handle_->pData, 0x41, 64);

  const std::string records = full_tables_records_text(area());
  EXPECT_EQ(full_dump(),
            full_dump_text(counter_text(0, 1, 7), semaphore_values_text(0),
                           "Reader: Lock=16 Unlock=17 MaxReader=3 abort=0 unexpected=1\n"
                           "Writer(TRY): cnt=3 succ=1 busy=2\n"
                           "Writer: Lock=4 Unlock=5 UnlockBefore=2\n",
                           records));

  // The two partial dumps only append, to a crash log that the caller has opened.
  crash_log().clear();
  zrq_shared_memory_interface_write_semvalues_crashlog(handle_->semId);
  EXPECT_EQ(appends_only(crash_log()), semaphore_values_text(0));
  crash_log().clear();
  zrq_shared_memory_interface_debug_write_crashlog(area().writerInfos);
  EXPECT_EQ(appends_only(crash_log()), records);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(CrashLogDump, SemaphoreValuesOfNoSetAppendOnlyTheHeadingAndLogTheFailure) {
  const std::string expectedLog = getall_failed_line(-1);
  zrq_shared_memory_interface_write_semvalues_crashlog(-1);
  EXPECT_EQ(appends_only(crash_log()), "Values of all used semas:\n");
  EXPECT_EQ(log_.text(), expectedLog);
}

TEST_F(CrashLogDump, FullDumpGoesOnWithTheStatisticsWhenTheSetIsGone) {
  ASSERT_EQ(semctl(handle_->semId, 0, IPC_RMID), 0);
  const std::string expectedLog = getall_failed_line(handle_->semId);

  EXPECT_EQ(full_dump(), full_dump_text(counter_text(0, 0, 0), "Values of all used semas:\n",
                                        kFreshStatistics, trace_records_text("", "")));
  EXPECT_EQ(log_.text(), expectedLog);
}

// Arguments a dump cannot work with: the crash log is not even opened.
TEST_F(CrashLogDump, MissingArgumentsMakeNoCrashLogCall) {
  struct Case {
    const char* what;
    void (*dump)(const LIB_SHARED_MEM_IFACE_HANDLE& handle);
  };
  const Case cases[] = {
      {"full dump, NULL handle",
       [](const LIB_SHARED_MEM_IFACE_HANDLE&) {
         zrq_shared_memory_interface_write_crashlog(nullptr, kCrashLogArgument);
       }},
      {"full dump, no management area",
       [](const LIB_SHARED_MEM_IFACE_HANDLE& h) {
         LIB_SHARED_MEM_IFACE_HANDLE detached = h;
         detached.pManagment = nullptr;
         zrq_shared_memory_interface_write_crashlog(&detached, kCrashLogArgument);
       }},
      {"trace records, NULL debug area",
       [](const LIB_SHARED_MEM_IFACE_HANDLE&) {
         zrq_shared_memory_interface_debug_write_crashlog(nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    crash_log().clear();
    c.dump(*handle_);
    EXPECT_TRUE(crash_log().empty()) << crash_log().size() << " crash-log calls";
  }
  EXPECT_EQ(log_.text(), "");
}

}  // namespace
