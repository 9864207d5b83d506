/*
 * Writes a region's state, its semaphore values or its trace records as text to the caller's stdio
 * stream. The entry points return without output on a null pointer; otherwise they wrap the stream
 * in a short-lived sink and pass it to the shared dump templates, which call back into it for
 * their lines.
 */
#include "diag/dump_writer.hpp"
#include "ipc/texts.hpp"

#include <cstdarg>
#include <cstdio>

namespace zrqsm {
namespace {

// Buffered output; the stream is the caller's, so it is neither flushed nor closed here.
class StreamSink {
 public:
  explicit StreamSink(FILE* stream) : stream_(stream) {}

  // The attribute counts the implicit this as argument 1, so the format is 2 and its values start
  // at 3.
  void emit(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list values;
    va_start(values, format);
    std::vfprintf(stream_, format, values);
    va_end(values);
  }

  void write_statistics(const Stats& s) {
    emit(text::kStreamReaderStatistics, s.readerLock, s.readerUnlock, s.maxReader, s.readerAbort,
         s.readerUnexpected);
    emit(text::kStreamTryStatistics, s.writerTryCnt, s.writerTrySucc,
         static_cast<int>(s.writerTryBusy));
    emit(text::kStreamWriterStatistics, s.writerLock, s.writerUnlock, s.writerUnlockBefore);
    // write_full_dump goes straight on to the trace heading, so the gap after the statistics is
    // made here.
    emit(text::kEmptyLine);
  }

 private:
  FILE* stream_;
};

}  // namespace
}  // namespace zrqsm

extern "C" {

void zrq_shared_memory_interface_write_statistic_and_debuginfos(
    const LIB_SHARED_MEM_IFACE_HANDLE* handle, FILE* stream) noexcept {
  if (handle == nullptr || handle->pManagment == nullptr || stream == nullptr) {
    return;
  }
  zrqsm::StreamSink sink(stream);
  zrqsm::write_full_dump(sink, *handle);
}

void zrq_shared_memory_interface_write_semvalues_file(std::int32_t semId, FILE* stream) noexcept {
  if (stream == nullptr) {
    return;
  }
  zrqsm::StreamSink sink(stream);
  zrqsm::write_semaphore_values(sink, semId);
}

void zrq_shared_memory_interface_debug_write_file(
    FILE* stream, const LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea) noexcept {
  if (stream == nullptr || debugArea == nullptr) {
    return;
  }
  zrqsm::StreamSink sink(stream);
  zrqsm::write_trace_records(sink, debugArea);
}
}
