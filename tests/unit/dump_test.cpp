// Dumps of a region's state, through both sinks: a stdio stream and the platform's crash log. The
// same region states are dumped through each and compared byte for byte; only the statistics
// lines, which each sink lays out its own way, differ between the two.
//
// The test program brings its own crash log, which records every call: the library resolves the
// three crash-log functions at run time, and those exported by the program come first.
#include "dump_scenario.hpp"
#include "region_fixture.hpp"
#include "test_support.hpp"

#include <crashlog.h>
#include <gtest/gtest.h>
#include <sys/sem.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <span>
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

// printf-like, as the platform's crashlog.h declares it.
extern "C" __attribute__((format(printf, 1, 2))) int appendtocrashlog(const char* format, ...) {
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
using Handle = LIB_SHARED_MEM_IFACE_HANDLE;
using Record = LIB_SHARED_MEM_IFACE_DEBUG_INFO;

// Wider than 32 bits where unsigned long is, so a narrowed argument shows.
constexpr unsigned long kCrashLogArgument = ~0UL ^ 0x5a5aUL;

// Everything a dump writes to a fresh memory stream.
std::string written_by(const std::function<void(FILE*)>& dump) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  dump(stream);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// The text of `calls`, which must all be appends; fails the test on an open or close among them.
std::string appended_text(std::span<const CrashLogCall> calls) {
  std::string text;
  for (const CrashLogCall& call : calls) {
    EXPECT_EQ(call.kind, CrashLogCall::kAppend) << "open or close among the appends";
    text += call.text;
  }
  return text;
}

// The text of the appends a call makes.
std::string appended_by(const std::function<void()>& dump) {
  crash_log().clear();
  dump();
  return appended_text(crash_log());
}

// A full crash-log dump: one open with the argument unchanged, appends, one close.
std::string crash_log_full_dump(const Handle* handle) {
  crash_log().clear();
  zrq_shared_memory_interface_write_crashlog(handle, kCrashLogArgument);
  const std::vector<CrashLogCall> calls = crash_log();
  if (calls.size() < 2) {
    ADD_FAILURE() << "a full dump opens and closes the crash log; calls: " << calls.size();
    return "";
  }
  EXPECT_EQ(calls.front().kind, CrashLogCall::kOpen);
  EXPECT_EQ(calls.front().argument, kCrashLogArgument);
  EXPECT_EQ(calls.back().kind, CrashLogCall::kClose);
  return appended_text(std::span(calls).subspan(1, calls.size() - 2));
}

// One sink's three dumps, and its statistics lines for the region states below.
struct Sink {
  const char* name;
  std::string (*fullDump)(const Handle* handle);
  std::string (*semaphoreValues)(int semId);
  std::string (*traceRecords)(const Record* debugArea);
  const char* freshStatistics;
  const char* firstReaderStatistics;
  const char* fullTablesStatistics;
};

void PrintTo(const Sink& s, std::ostream* os) { *os << s.name; }

const Sink kSinks[] = {
    {"Stream",
     [](const Handle* h) {
       return written_by(
           [h](FILE* s) { zrq_shared_memory_interface_write_statistic_and_debuginfos(h, s); });
     },
     [](int semId) {
       return written_by(
           [semId](FILE* s) { zrq_shared_memory_interface_write_semvalues_file(semId, s); });
     },
     [](const Record* area) {
       return written_by(
           [area](FILE* s) { zrq_shared_memory_interface_debug_write_file(s, area); });
     },
     "     Reader: Lock=    0 Unlock=    0    MaxReader=    0 Abort=0 Unexpected=0\n"
     "Writer(TRY):  cnt=    0   succ=    0         busy=    0\n"
     "     Writer: Lock=    0 Unlock=    0 UnlockBefore=    0\n"
     "\n",
     "     Reader: Lock=    1 Unlock=    0    MaxReader=    1 Abort=0 Unexpected=0\n"
     "Writer(TRY):  cnt=    0   succ=    0         busy=    0\n"
     "     Writer: Lock=    0 Unlock=    0 UnlockBefore=    0\n"
     "\n",
     "     Reader: Lock=   16 Unlock=   17    MaxReader=    3 Abort=0 Unexpected=1\n"
     "Writer(TRY):  cnt=    3   succ=    1         busy=    2\n"
     "     Writer: Lock=    4 Unlock=    5 UnlockBefore=    2\n"
     "\n"},
    // The crash-log statistics lines carry no widths and no empty line after them.
    {"CrashLog", crash_log_full_dump,
     [](int semId) {
       return appended_by([semId] { zrq_shared_memory_interface_write_semvalues_crashlog(semId); });
     },
     [](const Record* area) {
       return appended_by([area] { zrq_shared_memory_interface_debug_write_crashlog(area); });
     },
     "Reader: Lock=0 Unlock=0 MaxReader=0 abort=0 unexpected=0\n"
     "Writer(TRY): cnt=0 succ=0 busy=0\n"
     "Writer: Lock=0 Unlock=0 UnlockBefore=0\n",
     "Reader: Lock=1 Unlock=0 MaxReader=1 abort=0 unexpected=0\n"
     "Writer(TRY): cnt=0 succ=0 busy=0\n"
     "Writer: Lock=0 Unlock=0 UnlockBefore=0\n",
     "Reader: Lock=16 Unlock=17 MaxReader=3 abort=0 unexpected=1\n"
     "Writer(TRY): cnt=3 succ=1 busy=2\n"
     "Writer: Lock=4 Unlock=5 UnlockBefore=2\n"},
};

std::string full_dump_text(const std::string& counter, const std::string& semaphores,
                           const std::string& statistics, const std::string& records) {
  return counter + semaphores + "Statistik der Semaphoren:\n" + statistics + records;
}

class Dump : public RegisteredRegionTest, public testing::WithParamInterface<Sink> {
 protected:
  void SetUp() override {
    RegisteredRegionTest::SetUp();
    crash_log().clear();
  }
  [[nodiscard]] std::string full_dump() const { return GetParam().fullDump(handle_); }
};

TEST_P(Dump, FreshRegionShowsZerosAllSemaphoresFreeAndNoRecords) {
  EXPECT_EQ(full_dump(), full_dump_text(counter_text(0, 0, 0), semaphore_values_text(1),
                                        GetParam().freshStatistics, trace_records_text("", "")));
  EXPECT_EQ(log_.text(), "");
}

TEST_P(Dump, FirstReaderInsideShowsItsRecordAndTheTakenRoom) {
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle_, "first_reader"), ZRQSM_OK);

  const std::string reader = record_text(1, "first_reader", area().readerInfos[0],
                                         "lock=1 unlock=0 semas=[ff:ff:01:ff]\n");
  EXPECT_EQ(full_dump(),
            full_dump_text(counter_text(1, 0, 0), semaphore_values_text(0),
                           GetParam().firstReaderStatistics, trace_records_text("", reader)));
}

// With both tables full the dump must stop at the end of each table: the writer table is
// followed in memory by the reader table, and the reader table by the caller's data.
TEST_P(Dump, FullTablesShowEveryRecordNumberedAndEveryStatistic) {
  ASSERT_NO_FATAL_FAILURE(fill_both_tables(handle_));
  // The caller's data right after the last reader record must not be taken for a record.
  std::memset(handle_->pData, 0x41, 64);

  const std::string records = full_tables_records_text(area());
  EXPECT_EQ(full_dump(), full_dump_text(counter_text(0, 1, 7), semaphore_values_text(0),
                                        GetParam().fullTablesStatistics, records));
  // The two partial dumps show the same parts on their own.
  EXPECT_EQ(GetParam().semaphoreValues(handle_->semId), semaphore_values_text(0));
  EXPECT_EQ(GetParam().traceRecords(area().writerInfos), records);
  EXPECT_EQ(log_.text(), "");
}

// Records are claimed from the first on, so the first free one ends a table: a record after a
// hole (one a peer has cleared) is not shown.
TEST_P(Dump, FirstFreeRecordEndsATable) {
  for (const char* name : {"writer_alpha", "writer_bravo", "writer_charlie"}) {
    ASSERT_EQ(zrq_shared_memory_interface_writer_lock(handle_, name), ZRQSM_OK);
    ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(handle_, name), ZRQSM_OK);
  }
  area().writerInfos[1].pCallerId = 0;

  EXPECT_EQ(GetParam().traceRecords(area().writerInfos),
            trace_records_text(record_text(1, "writer_alpha", area().writerInfos[0],
                                           "lock=1 unlock=1 semas=[ff:ff:ff:ff]\n"),
                               ""));
}

TEST_P(Dump, SemaphoreValuesOfNoSetShowOnlyTheHeadingAndLogTheFailure) {
  const std::string expectedLog = getall_failed_line(-1);
  EXPECT_EQ(GetParam().semaphoreValues(-1), "Values of all used semas:\n");
  EXPECT_EQ(log_.text(), expectedLog);
}

TEST_P(Dump, FullDumpGoesOnWithTheStatisticsWhenTheSetIsGone) {
  ASSERT_EQ(semctl(handle_->semId, 0, IPC_RMID), 0);
  const std::string expectedLog = getall_failed_line(handle_->semId);

  EXPECT_EQ(full_dump(), full_dump_text(counter_text(0, 0, 0), "Values of all used semas:\n",
                                        GetParam().freshStatistics, trace_records_text("", "")));
  EXPECT_EQ(log_.text(), expectedLog);
}

INSTANTIATE_TEST_SUITE_P(BothSinks, Dump, testing::ValuesIn(kSinks),
                         [](const testing::TestParamInfo<Sink>& info) {
                           return std::string(info.param.name);
                         });

using DumpArguments = RegisteredRegionTest;

// Arguments a stream dump cannot work with: nothing is written, to the stream or the error log.
TEST_F(DumpArguments, MissingOnesWriteNothingToTheStream) {
  struct Case {
    const char* what;
    void (*dump)(FILE* stream, const Handle& handle);
  };
  const Case cases[] = {
      {"full dump, NULL handle",
       [](FILE* s, const Handle&) {
         zrq_shared_memory_interface_write_statistic_and_debuginfos(nullptr, s);
       }},
      {"full dump, no management area",
       [](FILE* s, const Handle& h) {
         Handle detached = h;
         detached.pManagment = nullptr;
         zrq_shared_memory_interface_write_statistic_and_debuginfos(&detached, s);
       }},
      {"full dump, NULL stream",
       [](FILE*, const Handle& h) {
         zrq_shared_memory_interface_write_statistic_and_debuginfos(&h, nullptr);
       }},
      {"semaphore values, NULL stream",
       [](FILE*, const Handle& h) {
         zrq_shared_memory_interface_write_semvalues_file(h.semId, nullptr);
       }},
      {"trace records, NULL stream",
       [](FILE*, const Handle& h) {
         zrq_shared_memory_interface_debug_write_file(nullptr, h.pManagment->writerInfos);
       }},
      {"trace records, NULL debug area",
       [](FILE* s, const Handle&) { zrq_shared_memory_interface_debug_write_file(s, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written_by([&](FILE* stream) { c.dump(stream, *handle_); }), "");
  }
  EXPECT_EQ(log_.text(), "");
}

// Arguments a crash-log dump cannot work with: the crash log is not even opened.
TEST_F(DumpArguments, MissingOnesMakeNoCrashLogCall) {
  struct Case {
    const char* what;
    void (*dump)(const Handle& handle);
  };
  const Case cases[] = {
      {"full dump, NULL handle",
       [](const Handle&) {
         zrq_shared_memory_interface_write_crashlog(nullptr, kCrashLogArgument);
       }},
      {"full dump, no management area",
       [](const Handle& h) {
         Handle detached = h;
         detached.pManagment = nullptr;
         zrq_shared_memory_interface_write_crashlog(&detached, kCrashLogArgument);
       }},
      {"trace records, NULL debug area",
       [](const Handle&) { zrq_shared_memory_interface_debug_write_crashlog(nullptr); }},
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
