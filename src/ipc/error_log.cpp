#include "ipc/error_log.hpp"

#include "ipc/texts.hpp"

#include <zrq_shared_memory_interface.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

FILE* g_LIB_SHARED_MEM_IFACE_LoggingFD = nullptr;

namespace zrqsm {
namespace {

constexpr int kExitConsoleUnavailable = 5;

// The stream the library opened itself (the console, or a duplicate it made), or nullptr: the
// one it may close when another takes its place.
FILE* g_ownStream = nullptr;

// A stream on a duplicate of fd, or nullptr with errno.
FILE* open_duplicate(int fd) {
  const int copy = dup(fd);
  if (copy == -1) {
    return nullptr;
  }
  FILE* stream = fdopen(copy, "a");
  if (stream == nullptr) {
    const int saved = errno;
    close(copy);
    errno = saved;
  }
  return stream;
}

void use_own_stream(FILE* stream) {
  g_LIB_SHARED_MEM_IFACE_LoggingFD = stream;
  g_ownStream = stream;
}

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
  use_own_stream(std::fopen(text::kLogConsole, "a"));
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD == nullptr) {
    std::exit(kExitConsoleUnavailable);
  }
}

void open_log_or_stderr_if_unset() {
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD != nullptr) {
    return;
  }
  const int saved = errno;
  FILE* console = std::fopen(text::kLogConsole, "a");
  use_own_stream(console != nullptr ? console : open_duplicate(STDERR_FILENO));
  errno = saved;
}

int log_to_duplicate_of(int fd) {
  FILE* stream = open_duplicate(fd);
  if (stream == nullptr) {
    return -1;
  }
  if (g_ownStream != nullptr && g_ownStream == g_LIB_SHARED_MEM_IFACE_LoggingFD) {
    std::fclose(g_ownStream);
  }
  use_own_stream(stream);
  return 0;
}

void close_log() {
  if (g_LIB_SHARED_MEM_IFACE_LoggingFD != nullptr) {
    std::fclose(g_LIB_SHARED_MEM_IFACE_LoggingFD);
    g_LIB_SHARED_MEM_IFACE_LoggingFD = nullptr;
  }
  g_ownStream = nullptr;
}

}  // namespace zrqsm
