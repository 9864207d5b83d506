/*
 * Writes tagged lines to one stream shared by the whole process. The program may set the global
 * pointer itself; opening then leaves it alone, and closing resets it so that a later open starts
 * afresh.
 */
#include "ipc/error_log.hpp"

#include "ipc/texts.hpp"

#include <zrq_shared_memory_interface.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

FILE* g_LIB_SHARED_MEM_IFACE_LoggingFD = nullptr;

namespace zrqsm {
namespace {

constexpr int kExitConsoleUnavailable = 5;

}  // namespace

const char* error_text() { return std::strerror(errno); }

void log_line(const char* format, ...) {
  // The stdio calls below may overwrite errno, which is put back at the end.
  const int saved = errno;
  FILE* stream = g_LIB_SHARED_MEM_IFACE_LoggingFD;
  if (stream != nullptr) {
    std::fputs(text::kLogTag, stream);
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
  }
  errno = saved;
}

void log_errno(const char* message) {
  // The text is taken before anything else runs that could overwrite errno.
  const char* text = error_text();
  // The message is passed as a value, so a percent sign in it is printed as it stands.
  log_line(text::kLogWithErrno, message, text);
}

void open_log_if_unset() {
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD != nullptr) {
    return;
  }
  g_LIB_SHARED_MEM_IFACE_LoggingFD = std::fopen(text::kLogConsole, "a");
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD == nullptr) {
    std::exit(kExitConsoleUnavailable);
  }
}

void close_log() {
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD != nullptr) {
    std::fclose(g_LIB_SHARED_MEM_IFACE_LoggingFD);
    g_LIB_SHARED_MEM_IFACE_LoggingFD = nullptr;
  }
}

}  // namespace zrqsm
