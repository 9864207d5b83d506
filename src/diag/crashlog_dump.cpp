#include "diag/dump_writer.hpp"
#include "ipc/texts.hpp"

#include <crashlog.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace zrqsm {
namespace {

// Appends to the platform's crash log, which the caller or the full dump has opened. Its results
// are not used: there is nowhere better to report a crash log that fails.
class CrashLogSink {
 public:
  static constexpr std::size_t kLineCapacity = 256;

  // The crash log takes no va_list, so each line is formatted here and appended as the text of
  // "%s". The longest line (a statistics line of five full counters) is far below the buffer.
  // A member, as the stream sink's, because the dump writers call it on their sink.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  void emit(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[kLineCapacity];
    va_list values;
    va_start(values, format);
    std::vsnprintf(line, sizeof line, format, values);
    va_end(values);
    appendtocrashlog("%s", line);
  }

  void write_statistics(const Stats& s) {
    emit(text::kCrashLogReaderStatistics, s.readerLock, s.readerUnlock, s.maxReader,
         static_cast<int>(s.readerAbort), s.readerUnexpected);
    emit(text::kCrashLogTryStatistics, s.writerTryCnt, s.writerTrySucc,
         static_cast<int>(s.writerTryBusy));
    emit(text::kCrashLogWriterStatistics, s.writerLock, s.writerUnlock, s.writerUnlockBefore);
  }
};

}  // namespace
}  // namespace zrqsm

extern "C" {

void zrq_shared_memory_interface_write_crashlog(const LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                unsigned long crashlogArg) noexcept {
  if (handle == nullptr || handle->pManagment == nullptr) {
    return;
  }
  opencrashlog(crashlogArg);
  zrqsm::CrashLogSink sink;
  zrqsm::write_full_dump(sink, *handle);
  closecrashlog();
}

void zrq_shared_memory_interface_write_semvalues_crashlog(std::int32_t semId) noexcept {
  zrqsm::CrashLogSink sink;
  zrqsm::write_semaphore_values(sink, semId);
}

void zrq_shared_memory_interface_debug_write_crashlog(
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea) noexcept {
  if (debugArea == nullptr) {
    return;
  }
  zrqsm::CrashLogSink sink;
  zrqsm::write_trace_records(sink, debugArea);
}
}
