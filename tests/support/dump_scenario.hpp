// Region states that the dump tests print, and the parts of the expected text that both sinks
// share. The statistics lines differ between the two sinks and stay with the dump test.
#pragma once

#include "ipc/semctl_argument.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zrqsm_test {

// Callers of the full tables: exactly as many names as each table has records.
inline constexpr const char* kWriterNames[LIB_SHARED_MEM_IFACE_WRITER_INFOS] = {
    "writer_alpha", "writer_bravo", "writer_charlie", "writer_delta"};
inline constexpr const char* kReaderNames[LIB_SHARED_MEM_IFACE_READER_INFOS] = {
    "reader_01", "reader_02", "reader_03", "reader_04", "reader_05", "reader_06",
    "reader_07", "reader_08", "reader_09", "reader_10", "reader_11", "reader_12",
    "reader_13", "reader_14", "reader_15", "reader_16"};

// Claims every writer and reader record and gives each statistic but readerAbort a value that
// no neighbour in its line shares, so a swapped or misplaced field shows in the text. Ends with
// the last writer holding the lock and the user count at 7.
//
// Statistics: readerLock 16, readerUnlock 17, maxReader 3, readerUnexpected 1, writerTryCnt 3,
// writerTrySucc 1, writerTryBusy 2, writerLock 4, writerUnlock 5, writerUnlockBefore 2.
// Records: every reader lock=1 unlock=1 except the last (unlock=2); writers 1 to 3 lock=1
// unlock=1; all semas ff except the holding writer's [ff:ff:01:ff], which has unlock=2.
inline void fill_both_tables(LIB_SHARED_MEM_IFACE_HANDLE* h) {
  // Three readers inside together, then one at a time.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(h, kReaderNames[i]), ZRQSM_OK);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(h, kReaderNames[i]), ZRQSM_OK);
  }
  for (int i = 3; i < LIB_SHARED_MEM_IFACE_READER_INFOS; ++i) {
    ASSERT_EQ(zrq_shared_memory_interface_reader_lock(h, kReaderNames[i]), ZRQSM_OK);
    ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(h, kReaderNames[i]), ZRQSM_OK);
  }
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(h, kReaderNames[15]), ZRQSM_NO_READ_LOCK);

  ASSERT_EQ(zrq_shared_memory_interface_writer_try_lock(h, kWriterNames[0]), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_try_lock(h, kWriterNames[1]), ZRQSM_TRY_REFUSED);
  ASSERT_EQ(zrq_shared_memory_interface_writer_try_lock(h, kWriterNames[2]), ZRQSM_TRY_REFUSED);
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(h, kWriterNames[0]), ZRQSM_OK);
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(zrq_shared_memory_interface_writer_lock(h, kWriterNames[i]), ZRQSM_OK);
    ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(h, kWriterNames[i]), ZRQSM_OK);
  }
  // Two unlocks with no writer active, then the last writer takes the lock and keeps it.
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(h, kWriterNames[3]), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(h, kWriterNames[3]), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(h, kWriterNames[3]), ZRQSM_OK);

  // No library call changes the user count; a value of its own shows which field is printed.
  h->pManagment->userCount = 7;
}

// "%p" of an address in this process, as the dumps print a record's id.
inline std::string address_text(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  return text;
}

// The three lines of one record; countsAndSemas is its "lock=... semas=[...]" line.
inline std::string record_text(int number, const char* name,
                               const LIB_SHARED_MEM_IFACE_DEBUG_INFO& record,
                               const std::string& countsAndSemas) {
  return "User " + std::to_string(number) + ":\n" +
         "caller (id=" + address_text(record.callerName) + ") " + name + ":\n" + countsAndSemas;
}

// The records part of a dump, around the already printed writer and reader records.
inline std::string trace_records_text(const std::string& writers, const std::string& readers) {
  return "SHARED MEM SEMA DEBUG INFO:\nWriter infos:\n" + writers + "Reader infos:\n" + readers +
         "\n";
}

// The records that fill_both_tables leaves, as the dumps print them.
inline std::string full_tables_records_text(const LIB_SHARED_MEM_IFACE_MANAGMENT& area) {
  std::string writers;
  for (int i = 0; i < LIB_SHARED_MEM_IFACE_WRITER_INFOS; ++i) {
    writers += record_text(
        i + 1, kWriterNames[i], area.writerInfos[i],
        i < 3 ? "lock=1 unlock=1 semas=[ff:ff:ff:ff]\n" : "lock=1 unlock=2 semas=[ff:ff:01:ff]\n");
  }
  std::string readers;
  for (int i = 0; i < LIB_SHARED_MEM_IFACE_READER_INFOS; ++i) {
    readers += record_text(
        i + 1, kReaderNames[i], area.readerInfos[i],
        i < 15 ? "lock=1 unlock=1 semas=[ff:ff:ff:ff]\n" : "lock=1 unlock=2 semas=[ff:ff:ff:ff]\n");
  }
  return trace_records_text(writers, readers);
}

// The semaphore values part: all five at 1 except SEMA_NO_ACCESSING.
inline std::string semaphore_values_text(int noAccessing) {
  return "Values of all used semas:\n"
         "    SEMA_NO_WAITING: 1\n"
         "    SEMA_NO_ACCESSING: " +
         std::to_string(noAccessing) +
         "\n"
         "    SEMA_COUNTER_MUTEX: 1\n"
         "    SEMA_TRY_WR_LOCK: 1\n"
         "    SEMA_LIB_MGR: 1\n"
         "\n";
}

// The error line of a GETALL that fails on semId, with the error text the system gives for it.
inline std::string getall_failed_line(int semId) {
  unsigned short values[LIB_SHARED_MEM_IFACE_SEMA_COUNT] = {};
  errno = 0;
  const int rc = semctl(semId, 0, GETALL, zrqsm::SemctlArgument{.array = values});
  EXPECT_EQ(rc, -1) << "GETALL on " << semId << " was expected to fail";
  return std::string(kTag) + "semctl GETALL failed: " + std::strerror(errno) + "!\n";
}

// "Semaphore Managment" and the counter line with its empty line.
inline std::string counter_text(unsigned reader, unsigned writer, unsigned user) {
  return "Semaphore Managment:\n     Counter: reader=" + std::to_string(reader) +
         " writer=" + std::to_string(writer) + " user=" + std::to_string(user) + "\n\n";
}

}  // namespace zrqsm_test
