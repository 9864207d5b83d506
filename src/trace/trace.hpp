// Caller trace records: per caller name, which semaphore it waits for or holds at each nesting
// depth, and how many calls of each kind it made. Nothing here takes a semaphore: the records
// are diagnostics, and the lock never decides anything on them.
#pragma once

#include "ipc/layout.hpp"

#include <cstdint>

namespace zrqsm {

inline constexpr int kTraceDepths = 4;

// Sets every semas byte of the 4 writer and 16 reader records to "none".
void debug_initialize(TraceRecord* debugArea);

// The caller's record among `count` records, claiming a free one if need be; null when none is
// the caller's and none is free.
TraceRecord* search_or_create(const char* caller, TraceRecord* first, std::int32_t count);

// Raises the counter of `kind` and notes `sema` at `depth` (0..3; other depths note nothing).
void write_infos(TraceRecord* record, std::int32_t kind, std::int32_t sema, std::int32_t depth);

void trace_reader(const char* caller, std::int32_t sema, std::int32_t depth, TraceRecord* debugArea,
                  std::int32_t kind);
void trace_writer(const char* caller, std::int32_t sema, std::int32_t depth, TraceRecord* debugArea,
                  std::int32_t kind);

}  // namespace zrqsm
