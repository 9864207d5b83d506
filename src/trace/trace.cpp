#include "trace/trace.hpp"

#include "ipc/shared_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zrqsm {
namespace {

constexpr std::uint32_t kFree = 0;

// The record keeps only the low 32 bits of the name's address, so the layout is the same on
// 32- and 64-bit builds; it is only ever compared for equality.
std::uint32_t caller_id(const char* caller) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(caller));
}

std::uint32_t load_id(TraceRecord& record) {
  return std::atomic_ref<std::uint32_t>(record.pCallerId).load(std::memory_order_acquire);
}

// Compares over at most the 40 bytes of the field, reading each stored byte once: a name that
// another process is still writing then compares unequal. strncmp may read a byte again to
// compute its result, and so call two different names equal while one of them is being written.
bool name_matches(TraceRecord& record, const char* caller) {
  for (std::size_t i = 0; i < kCallerNameSize; ++i) {
    const char stored = std::atomic_ref<char>(record.callerName[i]).load(std::memory_order_relaxed);
    if (stored != caller[i]) {
      return false;
    }
    if (stored == '\0') {
      return true;
    }
  }
  return true;
}

void store_name(TraceRecord& record, const char* caller) {
  std::size_t n = 0;
  for (; n < kStoredNameLength && caller[n] != '\0'; ++n) {
    record.callerName[n] = caller[n];
  }
  record.callerName[n] = '\0';
}

// Address comparison only: the common case for a caller already traced from this process. A
// null name finds the first free record and uses it without claiming it.
TraceRecord* find_by_address(std::uint32_t id, TraceRecord* first, std::int32_t count,
                             bool& freeLeft) {
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint32_t held = load_id(first[i]);
    if (held == id) {
      return &first[i];
    }
    if (held == kFree) {
      freeLeft = true;
      return nullptr;
    }
  }
  return nullptr;
}

// Used records form an unbroken run at the start, so every used name is compared before the
// first free record is claimed. Another process may claim that record first; then the search
// goes on with the next one, unless that process holds the name at our address (a forked
// sibling tracing the same caller): the record is ours then, even before its name is written.
TraceRecord* find_by_name_or_claim(const char* caller, std::uint32_t id, TraceRecord* first,
                                   std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    TraceRecord& record = first[i];
    std::uint32_t held = load_id(record);
    if (held == id) {
      return &record;
    }
    if (held != kFree && name_matches(record, caller)) {
      std::atomic_ref<std::uint32_t>(record.pCallerId).store(id, std::memory_order_release);
      return &record;
    }
    if (held == kFree) {
      if (std::atomic_ref<std::uint32_t>(record.pCallerId).compare_exchange_strong(held, id)) {
        store_name(record, caller);
        return &record;
      }
      // A lost claim leaves the winner's address in `held`.
      if (held == id) {
        return &record;
      }
    }
  }
  return nullptr;
}

std::uint32_t* counter_of(TraceRecord& record, std::int32_t kind) {
  switch (kind) {
    case TRACE_KIND_LOCK:
      return &record.lockCnt;
    case TRACE_KIND_UNLOCK:
      return &record.unlockCnt;
    case TRACE_KIND_TRY:
      return &record.tryCnt;
    case TRACE_KIND_BUSY:
      return &record.busyCnt;
    default:
      return nullptr;
  }
}

void trace_in(TraceRecord* table, std::int32_t count, const char* caller, std::int32_t sema,
              std::int32_t depth, std::int32_t kind) {
  if (table == nullptr) {
    return;
  }
  write_infos(search_or_create(caller, table, count), kind, sema, depth);
}

}  // namespace

void debug_initialize(TraceRecord* debugArea) {
  if (debugArea == nullptr) {
    return;
  }
  for (int i = 0; i < kWriterRecords + kReaderRecords; ++i) {
    std::memset(debugArea[i].semas, TRACE_NO_SEMA, sizeof debugArea[i].semas);
  }
}

TraceRecord* search_or_create(const char* caller, TraceRecord* first, std::int32_t count) {
  if (first == nullptr || count <= 0) {
    return nullptr;
  }
  const std::uint32_t id = caller_id(caller);
  bool freeLeft = false;
  if (TraceRecord* mine = find_by_address(id, first, count, freeLeft)) {
    return mine;
  }
  return freeLeft ? find_by_name_or_claim(caller, id, first, count) : nullptr;
}

void write_infos(TraceRecord* record, std::int32_t kind, std::int32_t sema, std::int32_t depth) {
  if (record == nullptr) {
    return;
  }
  if (std::uint32_t* counter = counter_of(*record, kind)) {
    raise_shared(*counter);
  }
  // Any other depth would land in callerName or beyond the record.
  if (depth >= 0 && depth < kTraceDepths) {
    std::atomic_ref<std::uint8_t>(record->semas[depth])
        .store(static_cast<std::uint8_t>(sema), std::memory_order_relaxed);
  }
}

void trace_reader(const char* caller, std::int32_t sema, std::int32_t depth, TraceRecord* debugArea,
                  std::int32_t kind) {
  trace_in(debugArea == nullptr ? nullptr : reader_records(debugArea), kReaderRecords, caller, sema,
           depth, kind);
}

void trace_writer(const char* caller, std::int32_t sema, std::int32_t depth, TraceRecord* debugArea,
                  std::int32_t kind) {
  trace_in(writer_records(debugArea), kWriterRecords, caller, sema, depth, kind);
}

}  // namespace zrqsm

extern "C" {

void zrq_shared_memory_interface_debug_initialize(
    LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea) noexcept {
  zrqsm::debug_initialize(debugArea);
}

LIB_SHARED_MEM_IFACE_DEBUG_INFO* zrq_shared_memory_interface_debug_search_or_create_element(
    const char* caller, LIB_SHARED_MEM_IFACE_DEBUG_INFO* first, std::int32_t count) noexcept {
  return zrqsm::search_or_create(caller, first, count);
}

void zrq_shared_memory_interface_debug_write_infos(LIB_SHARED_MEM_IFACE_DEBUG_INFO* record,
                                                   std::int32_t kind, std::int32_t sema,
                                                   std::int32_t depth) noexcept {
  zrqsm::write_infos(record, kind, sema, depth);
}

void zrq_shared_memory_interface_debug_trace_reader(const char* caller, std::int32_t sema,
                                                    std::int32_t depth,
                                                    LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea,
                                                    std::int32_t kind) noexcept {
  zrqsm::trace_reader(caller, sema, depth, debugArea, kind);
}

void zrq_shared_memory_interface_debug_trace_writer(const char* caller, std::int32_t sema,
                                                    std::int32_t depth,
                                                    LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea,
                                                    std::int32_t kind) noexcept {
  zrqsm::trace_writer(caller, sema, depth, debugArea, kind);
}
}
