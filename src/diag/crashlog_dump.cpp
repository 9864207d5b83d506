#include "diag/dump_writer.hpp"

#include <crashlog.h>

namespace zrqsm {
namespace {

// Appends to the platform's crash log, which the caller or the full dump has opened. Its results
// are not used: there is nowhere better to report a crash log that fails.
class CrashLogSink {
 public:
  // A line without values goes as the text of "%s", so no character of it is read as a format.
  template <class... Values>
  void emit(const char* format, Values... values) {
    if constexpr (sizeof...(Values) == 0) {
      appendtocrashlog("%s", format);
    } else {
      appendtocrashlog(format, values...);
    }
  }

  void write_statistics(const Stats& s) {
    emit("Reader: Lock=%u Unlock=%u MaxReader=%u abort=%d unexpected=%u\n", s.readerLock,
         s.readerUnlock, s.maxReader, static_cast<int>(s.readerAbort), s.readerUnexpected);
    emit("Writer(TRY): cnt=%u succ=%u busy=%d\n", s.writerTryCnt, s.writerTrySucc,
         static_cast<int>(s.writerTryBusy));
    emit("Writer: Lock=%u Unlock=%u UnlockBefore=%u\n", s.writerLock, s.writerUnlock,
         s.writerUnlockBefore);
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
