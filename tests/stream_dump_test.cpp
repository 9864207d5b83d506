// Dumps of a region's state to a stdio stream, compared byte for byte.
#include "dump_scenario.hpp"
#include "region_fixture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/sem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace zrqsm_test;

// Everything a dump writes to a fresh memory stream.
std::string written_by(const std::function<void(FILE*)>& dump) {
  // open_memstream sets buffer and size when the stream is flushed or closed, so both are read
  // after fclose. The caller owns the buffer, which must outlive fclose and is freed once the text
  // has been copied. A dump that writes nothing gives an empty string.
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  dump(stream);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  // Building the string from the size rather than up to the first NUL keeps a stray zero byte in
  // the dump visible to the comparison.
  return text;
}

// The statistics lines with their closing empty line.
const std::string kFreshStatistics =
    "     Reader: Lock=    0 Unlock=    0    MaxReader=    0 Abort=0 Unexpected=0\n"
    "Writer(TRY):  cnt=    0   succ=    0         busy=    0\n"
    "     Writer: Lock=    0 Unlock=    0 UnlockBefore=    0\n"
    "\n";

// Joins the parts in the order the full dump prints them: counters, semaphore values, statistics
// under their heading, then trace records. Each test can vary one part and still compare the whole
// text, so a missing or swapped part fails.
std::string full_dump_text(const std::string& counter, const std::string& semaphores,
                           const std::string& statistics, const std::string& records) {
  return counter + semaphores + "Statistik der Semaphoren:\n" + statistics + records;
}

class StreamDump : public RegisteredRegionTest {
 protected:
  [[nodiscard]] std::string full_dump() const {
    return written_by([this](FILE* stream) {
      zrq_shared_memory_interface_write_statistic_and_debuginfos(handle_, stream);
    });
  }
};

TEST_F(StreamDump, FreshRegionShowsZerosAllSemaphoresFreeAndNoRecords) {
  EXPECT_EQ(full_dump(), full_dump_text(counter_text(0, 0, 0), semaphore_values_text(1),
                                        kFreshStatistics, trace_records_text("", "")));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StreamDump, FirstReaderInsideShowsItsRecordAndTheTakenRoom) {
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle_, "first_reader"), ZRQSM_OK);

  // The expected record is built from the slot in shared memory, so it must be read after the lock
  // call has filled it. In semas, ff marks a byte that names no semaphore; the 01 is semaphore 1,
  // the room, which a first reader takes from 1 to 0.
  const std::string reader = record_text(1, "first_reader", area().readerInfos[0],
                                         "lock=1 unlock=0 semas=[ff:ff:01:ff]\n");
  EXPECT_EQ(full_dump(),
            full_dump_text(
                counter_text(1, 0, 0), semaphore_values_text(0),
                "     Reader: Lock=    1 Unlock=    0    MaxReader=    1 Abort=0 Unexpected=0\n"
                "Writer(TRY):  cnt=    0   succ=    0         busy=    0\n"
                "     Writer: Lock=    0 Unlock=    0 UnlockBefore=    0\n"
                "\n",
                trace_records_text("", reader)));
}

// With both tables full the dump must stop at the end of each table: the writer table is
// followed in memory by the reader table, and the reader table by the caller's data.
TEST_F(StreamDump, FullTablesPrintEveryRecordNumberedAndEveryStatistic) {
  // A fatal assertion inside a helper only leaves that helper; the macro also ends this test,
  // which would otherwise compare half-filled tables.
  ASSERT_NO_FATAL_FAILURE(fill_both_tables(handle_));
  // The caller's data right after the last reader record must not be taken for a record.
  std::memset(handle_->pData, 0x41, 64);

  const std::string records = full_tables_records_text(area());
  // The numbers agree with each other: 17 reader unlocks less the 1 unexpected one match the 16
  // locks, so the reader counter is 0, and the 3 tries split into 1 success and 2 busy.
  EXPECT_EQ(full_dump(),
            full_dump_text(
                counter_text(0, 1, 7), semaphore_values_text(0),
                "     Reader: Lock=   16 Unlock=   17    MaxReader=    3 Abort=0 Unexpected=1\n"
                "Writer(TRY):  cnt=    3   succ=    1         busy=    2\n"
                "     Writer: Lock=    4 Unlock=    5 UnlockBefore=    2\n"
                "\n",
                records));

  // The two partial dumps print the same parts on their own.
  EXPECT_EQ(written_by([this](FILE* stream) {
              zrq_shared_memory_interface_write_semvalues_file(handle_->semId, stream);
            }),
            semaphore_values_text(0));
  // Only the writer table's address is passed, yet the reader records are expected too: the
  // function reaches the second table from the first.
  EXPECT_EQ(written_by([this](FILE* stream) {
              zrq_shared_memory_interface_debug_write_file(stream, area().writerInfos);
            }),
            records);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StreamDump, SemaphoreValuesOfNoSetWriteOnlyTheHeadingAndLogTheFailure) {
  const std::string expectedLog = getall_failed_line(-1);
  // The heading goes out even though no values can be read, while the error goes to the log and
  // not into the dump.
  EXPECT_EQ(written_by(
                [](FILE* stream) { zrq_shared_memory_interface_write_semvalues_file(-1, stream); }),
            "Values of all used semas:\n");
  EXPECT_EQ(log_.text(), expectedLog);
}

TEST_F(StreamDump, FullDumpGoesOnWithTheStatisticsWhenTheSetIsGone) {
  // Removing the set leaves the segment attached, so counters, statistics and records can still be
  // read; only the values under the semaphore heading are missing.
  ASSERT_EQ(semctl(handle_->semId, 0, IPC_RMID), 0);
  const std::string expectedLog = getall_failed_line(handle_->semId);

  EXPECT_EQ(full_dump(), full_dump_text(counter_text(0, 0, 0), "Values of all used semas:\n",
                                        kFreshStatistics, trace_records_text("", "")));
  EXPECT_EQ(log_.text(), expectedLog);
}

// Arguments a dump cannot work with: nothing is written, to the stream or the error log.
TEST_F(StreamDump, MissingArgumentsWriteNothing) {
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the stream and the
    // fixture's handle come in as parameters.
    void (*dump)(FILE* stream, const LIB_SHARED_MEM_IFACE_HANDLE& handle);
  };
  const Case cases[] = {
      {"full dump, NULL handle",
       [](FILE* s, const LIB_SHARED_MEM_IFACE_HANDLE&) {
         zrq_shared_memory_interface_write_statistic_and_debuginfos(nullptr, s);
       }},
      {"full dump, no management area",
       [](FILE* s, const LIB_SHARED_MEM_IFACE_HANDLE& h) {
         // The pointer is cleared in a copy, so the fixture's handle stays usable for the cases
         // that follow.
         LIB_SHARED_MEM_IFACE_HANDLE detached = h;
         detached.pManagment = nullptr;
         zrq_shared_memory_interface_write_statistic_and_debuginfos(&detached, s);
       }},
      {"full dump, NULL stream",
       [](FILE*, const LIB_SHARED_MEM_IFACE_HANDLE& h) {
         zrq_shared_memory_interface_write_statistic_and_debuginfos(&h, nullptr);
       }},
      {"semaphore values, NULL stream",
       [](FILE*, const LIB_SHARED_MEM_IFACE_HANDLE& h) {
         zrq_shared_memory_interface_write_semvalues_file(h.semId, nullptr);
       }},
      {"trace records, NULL stream",
       [](FILE*, const LIB_SHARED_MEM_IFACE_HANDLE& h) {
         zrq_shared_memory_interface_debug_write_file(nullptr, h.pManagment->writerInfos);
       }},
      {"trace records, NULL debug area",
       [](FILE* s, const LIB_SHARED_MEM_IFACE_HANDLE&) {
         zrq_shared_memory_interface_debug_write_file(s, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written_by([&](FILE* stream) { c.dump(stream, *handle_); }), "");
  }
  // The NULL-stream cases ignore the memory stream they are given, so for them this check is the
  // one that would show output.
  EXPECT_EQ(log_.text(), "");
}

}  // namespace
