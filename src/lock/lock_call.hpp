// What every lock operation shares: the handle checks and the caller's trace.
#pragma once

#include "ipc/layout.hpp"
#include "ipc/semaphore_calls.hpp"
#include "trace/trace.hpp"

#include <cstdint>

namespace zrqsm {

// The public result codes under the names the lock paths read best with.
inline constexpr std::int32_t kDone = ZRQSM_OK;
inline constexpr std::int32_t kTryRefused = ZRQSM_TRY_REFUSED;
inline constexpr std::int32_t kNoManagementArea = ZRQSM_NO_MANAGEMENT_AREA;
inline constexpr std::int32_t kSemaphoreFailed = ZRQSM_SEMAPHORE_FAILED;
inline constexpr std::int32_t kNullHandle = ZRQSM_NULL_HANDLE;
inline constexpr std::int32_t kInterrupted = ZRQSM_INTERRUPTED;
inline constexpr std::int32_t kNoReaderInside = ZRQSM_NO_READ_LOCK;
inline constexpr std::int32_t kTimedOut = ZRQSM_TIMED_OUT;

// The result of a lock call that gave up at a wait: out of time, or a semaphore that failed.
inline std::int32_t gave_up(WaitOutcome outcome) {
  return outcome == WaitOutcome::timed_out ? kTimedOut : kSemaphoreFailed;
}

// 0 when the handle can be used, else the result code that refuses it.
inline std::int32_t check_handle(const Handle* handle) {
  if (handle == nullptr) {
    return kNullHandle;
  }
  return handle->pManagment == nullptr ? kNoManagementArea : kDone;
}

// Where one kind of call keeps its trace records: the reader or the writer table.
using RecordTable = TraceRecord* (*)(TraceRecord*);

// One lock call: its region, its caller's name, and its trace into the reader or writer table.
// The caller's record is looked up once, at the call's first trace, and written directly after
// that: records are never given up, so every later look-up would find the same one (or, in a
// full table, again none). A null name is looked up every time, as it never owns a record.
template <RecordTable Records, std::int32_t RecordCount>
class LockCall {
 public:
  LockCall(Handle& handle, const char* caller)
      : area_(*handle.pManagment), semId_(handle.semId), caller_(caller) {}

  [[nodiscard]] Management& area() const { return area_; }
  [[nodiscard]] int semId() const { return semId_; }

  // The caller now waits for or holds `sema` at `depth` (TRACE_NO_SEMA: holds nothing there).
  void trace(std::int32_t sema, std::int32_t depth, std::int32_t kind = TRACE_KIND_NONE) const {
    write_infos(record(), kind, sema, depth);
  }

 private:
  Management& area_;
  int semId_;
  const char* caller_;
  mutable bool searched_ = false;
  mutable TraceRecord* record_ = nullptr;

  TraceRecord* record() const {
    if (searched_) {
      return record_;
    }
    TraceRecord* found = search_or_create(caller_, Records(debug_area(&area_)), RecordCount);
    if (caller_ != nullptr) {
      searched_ = true;
      record_ = found;
    }
    return found;
  }
};

using ReaderCall = LockCall<reader_records, kReaderRecords>;
using WriterCall = LockCall<writer_records, kWriterRecords>;

}  // namespace zrqsm
