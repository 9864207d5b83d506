/*
 * Turns the used records of the writer and reader tables into a list of callers, writers first, by
 * running add_traced once per table. Callers that show no semaphore are left out.
 */
#include "judge/traced_callers.hpp"

#include "ipc/record_table.hpp"

#include <cstring>

namespace zrqsm_tool {
namespace {

void add_traced(std::vector<TracedCaller>& callers, bool writer,
                const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table, int count) {
  int number = 0;
  for (const LIB_SHARED_MEM_IFACE_DEBUG_INFO& record : zrqsm::used_records(table, count)) {
    // The number goes up before the filter below, so it stays the record's place among the used
    // ones: if record 1 shows nothing, record 2 is still listed as 2.
    TracedCaller caller{
        writer,
        ++number,
        std::string(record.callerName, strnlen(record.callerName, sizeof record.callerName)),
        {}};
    for (int depth = 0; depth < 4; ++depth) {
      const int semaphore = record.semas[depth];
      if (semaphore < kSemaphoreCount) {
        caller.semaphores.push_back({depth, semaphore});
      }
    }
    if (!caller.semaphores.empty()) {
      callers.push_back(std::move(caller));
    }
  }
}

}  // namespace

std::vector<TracedCaller> traced_callers(const LIB_SHARED_MEM_IFACE_MANAGMENT& area) {
  std::vector<TracedCaller> callers;
  add_traced(callers, true, area.writerInfos, LIB_SHARED_MEM_IFACE_WRITER_INFOS);
  add_traced(callers, false, area.readerInfos, LIB_SHARED_MEM_IFACE_READER_INFOS);
  return callers;
}

}  // namespace zrqsm_tool
