// The shared layout, checked field by field. Processes built for 32- and 64-bit ABIs attach
// the same segment, so every number here must hold on both.
#pragma once

#include <zrq_shared_memory_interface.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zrqsm {

using Handle = LIB_SHARED_MEM_IFACE_HANDLE;
using Management = LIB_SHARED_MEM_IFACE_MANAGMENT;
using Stats = LIB_SHARED_MEM_IFACE_STATS;
using TraceRecord = LIB_SHARED_MEM_IFACE_DEBUG_INFO;

inline constexpr std::uint32_t kManagementSize = LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE;
// Creating and opening a set both ask for this many semaphores. The initial values in
// set_up_new_semaphore_set and the size of SemaphoreValues are written out as five and must follow
// a change.
inline constexpr int kSemaphoreCount = LIB_SHARED_MEM_IFACE_SEMA_COUNT;
inline constexpr int kWriterRecords = LIB_SHARED_MEM_IFACE_WRITER_INFOS;
inline constexpr int kReaderRecords = LIB_SHARED_MEM_IFACE_READER_INFOS;
inline constexpr std::size_t kCallerNameSize = LIB_SHARED_MEM_IFACE_CALLER_NAME_SIZE;
// A claimed record stores at most this many characters of the name, then a NUL.
inline constexpr std::size_t kStoredNameLength = 38;

inline constexpr std::array<std::int32_t, 3> kRegionIds = {
    LIB_SHARED_MEM_IFACE_REGION_1, LIB_SHARED_MEM_IFACE_REGION_2, LIB_SHARED_MEM_IFACE_REGION_3};

// These are positions within the semaphore set, so a process with other numbers would operate the
// wrong semaphore.
static_assert(SEMA_NO_WAITING == 0 && SEMA_NO_ACCESSING == 1 && SEMA_COUNTER_MUTEX == 2 &&
              SEMA_TRY_WR_LOCK == 3 && SEMA_LIB_MGR == 4);

// The values a set starts with, given by its creator in the call after the one that made it:
// every semaphore free except SEMA_LIB_MGR, which the creator holds from then on until it has set
// up the management area.
inline constexpr std::array<unsigned short, kSemaphoreCount> kNewSetValues = [] {
  std::array<unsigned short, kSemaphoreCount> values{};
  values.fill(1);
  values[SEMA_LIB_MGR] = 0;
  return values;
}();

static_assert(sizeof(Stats) == 48);
static_assert(offsetof(Stats, readerLock) == 0);
static_assert(offsetof(Stats, readerUnlock) == 4);
static_assert(offsetof(Stats, readerAbort) == 8);
static_assert(offsetof(Stats, maxReader) == 12);
static_assert(offsetof(Stats, writerTryCnt) == 16);
static_assert(offsetof(Stats, writerTrySucc) == 20);
static_assert(offsetof(Stats, writerTryBusy) == 24);
static_assert(offsetof(Stats, writerLock) == 28);
static_assert(offsetof(Stats, writerUnlock) == 32);
static_assert(offsetof(Stats, writerUnlockBefore) == 36);
static_assert(offsetof(Stats, readerUnexpected) == 40);
static_assert(offsetof(Stats, reserved) == 44);

static_assert(sizeof(TraceRecord) == 64);
// The id has four bytes: a real pointer would take eight on a 64-bit ABI and push lockCnt away
// from offset 4.
static_assert(offsetof(TraceRecord, pCallerId) == 0);
static_assert(offsetof(TraceRecord, lockCnt) == 4);
static_assert(offsetof(TraceRecord, unlockCnt) == 8);
static_assert(offsetof(TraceRecord, tryCnt) == 12);
static_assert(offsetof(TraceRecord, busyCnt) == 16);
static_assert(offsetof(TraceRecord, semas) == 20);
// Starting at 24 in a record of 64 leaves the name at most 40 bytes; the 38 stored characters and
// their NUL need 39.
static_assert(offsetof(TraceRecord, callerName) == 24);
static_assert(sizeof(TraceRecord::callerName) == kCallerNameSize);

static_assert(sizeof(Management) == kManagementSize);
static_assert(offsetof(Management, readerCount) == 0);
static_assert(offsetof(Management, writerActive) == 4);
static_assert(offsetof(Management, userCount) == 8);
static_assert(offsetof(Management, reserved) == 12);
static_assert(offsetof(Management, stats) == 16);
// The statistics begin at 16 and take 48 bytes, so the writer table follows at 64 without a gap.
static_assert(offsetof(Management, writerInfos) == 64);
static_assert(offsetof(Management, readerInfos) == 320);
// reader_records steps over kWriterRecords entries, which finds the reader table only if the two
// tables touch: 320 - 64 = 256 bytes, four records of 64.
static_assert(offsetof(Management, readerInfos) - offsetof(Management, writerInfos) ==
              kWriterRecords * sizeof(TraceRecord));
// An eight-byte member could raise this to 8 and be placed differently by 32-bit and 64-bit ABIs.
static_assert(alignof(Management) == 4);

// The debug area is the writer table; the reader table follows it.
inline TraceRecord* writer_records(TraceRecord* debugArea) { return debugArea; }
// The argument must be the first writer record; from a later one the step would land inside the
// reader table, past its start.
inline TraceRecord* reader_records(TraceRecord* debugArea) { return debugArea + kWriterRecords; }
inline const TraceRecord* reader_records(const TraceRecord* debugArea) {
  return debugArea + kWriterRecords;
}
inline TraceRecord* debug_area(Management* area) { return area->writerInfos; }

}  // namespace zrqsm
