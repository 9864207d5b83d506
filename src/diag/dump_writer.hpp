// The text of a region's state, written through a sink: a stdio stream or the crash log. Both get
// the same lines except for the statistics, whose layout each sink brings. Nothing here takes a
// semaphore, so a dump can be made while the region is locked; values may be in mid-change.
#pragma once

#include "ipc/layout.hpp"
#include "ipc/sysv.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zrqsm {

// Semaphore values: the heading, then (if GETALL works) one line per semaphore and an empty line.
template <class Sink>
void write_semaphore_values(Sink& sink, int semId) {
  sink.emit("Values of all used semas:\n");
  SemaphoreValues values{};
  if (!read_all_semaphores(semId, values)) {
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    sink.emit("    %s: %hu\n", kSemaphoreNames[i], values[i]);
  }
  sink.emit("\n");
}

// One table's used records, numbered from 1; the first free record ends the run.
template <class Sink>
void write_records(Sink& sink, const TraceRecord* table, int count) {
  for (int i = 0; i < count && table[i].pCallerId != 0; ++i) {
    const TraceRecord& record = table[i];
    // The name comes from shared memory and need not be terminated.
    char name[kCallerNameSize + 1] = {};
    std::memcpy(name, record.callerName, kCallerNameSize);
    sink.emit("User %d:\n", i + 1);
    sink.emit("caller (id=%p) %s:\n", static_cast<const void*>(record.callerName), name);
    sink.emit("lock=%u unlock=%u semas=[%02hhx:%02hhx:%02hhx:%02hhx]\n", record.lockCnt,
              record.unlockCnt, record.semas[0], record.semas[1], record.semas[2], record.semas[3]);
  }
}

template <class Sink>
void write_trace_records(Sink& sink, const TraceRecord* debugArea) {
  sink.emit("SHARED MEM SEMA DEBUG INFO:\n");
  sink.emit("Writer infos:\n");
  write_records(sink, debugArea, kWriterRecords);
  sink.emit("Reader infos:\n");
  write_records(sink, reader_records(debugArea), kReaderRecords);
  sink.emit("\n");
}

template <class Sink>
void write_full_dump(Sink& sink, const Handle& handle) {
  const Management& area = *handle.pManagment;
  sink.emit("Semaphore Managment:\n");
  sink.emit("     Counter: reader=%u writer=%u user=%u\n\n", area.readerCount, area.writerActive,
            area.userCount);
  write_semaphore_values(sink, handle.semId);
  sink.emit("Statistik der Semaphoren:\n");
  sink.write_statistics(area.stats);
  write_trace_records(sink, area.writerInfos);
}

}  // namespace zrqsm
