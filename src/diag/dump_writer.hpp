// The text of a region's state, written through a sink: a stdio stream or the crash log. Both get
// the same lines except for the statistics, whose layout each sink brings. Nothing here takes a
// semaphore, so a dump can be made while the region is locked; values may be in mid-change.
#pragma once

#include "ipc/layout.hpp"
#include "ipc/record_table.hpp"
#include "ipc/semaphore_calls.hpp"
#include "ipc/texts.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zrqsm {

// Semaphore values: the heading, then (if GETALL works) one line per semaphore and an empty line.
template <class Sink>
void write_semaphore_values(Sink& sink, int semId) {
  sink.emit(text::kSemaphoreValuesHeading);
  SemaphoreValues values{};
  if (!read_all_semaphores(semId, values)) {
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    sink.emit(text::kSemaphoreValueLine, text::kSemaphoreNames[i], values[i]);
  }
  sink.emit(text::kEmptyLine);
}

// One table's used records, numbered from 1; the first free record ends the run.
template <class Sink>
void write_records(Sink& sink, const TraceRecord* table, int count) {
  int number = 0;
  for (const TraceRecord& record : used_records(table, count)) {
    // The name comes from shared memory and need not be terminated.
    char name[kCallerNameSize + 1] = {};
    std::memcpy(name, record.callerName, kCallerNameSize);
    sink.emit(text::kRecordNumberLine, ++number);
    sink.emit(text::kRecordCallerLine, static_cast<const void*>(record.callerName), name);
    sink.emit(text::kRecordCountsLine, record.lockCnt, record.unlockCnt, record.semas[0],
              record.semas[1], record.semas[2], record.semas[3]);
  }
}

template <class Sink>
void write_trace_records(Sink& sink, const TraceRecord* debugArea) {
  sink.emit(text::kTraceHeading);
  sink.emit(text::kWriterTableHeading);
  write_records(sink, debugArea, kWriterRecords);
  sink.emit(text::kReaderTableHeading);
  write_records(sink, reader_records(debugArea), kReaderRecords);
  sink.emit(text::kEmptyLine);
}

template <class Sink>
void write_full_dump(Sink& sink, const Handle& handle) {
  const Management& area = *handle.pManagment;
  sink.emit(text::kManagementHeading);
  sink.emit(text::kCounterLine, area.readerCount, area.writerActive, area.userCount);
  write_semaphore_values(sink, handle.semId);
  sink.emit(text::kStatisticsHeading);
  sink.write_statistics(area.stats);
  write_trace_records(sink, area.writerInfos);
}

}  // namespace zrqsm
