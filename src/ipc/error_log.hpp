// The process-wide error log: tagged lines on g_LIB_SHARED_MEM_IFACE_LoggingFD, each flushed at
// once. Writing a line never changes errno, so a caller can still inspect the failure it logs.
#pragma once

namespace zrqsm {

// Writes the tag, then the formatted text. Nothing is written while the stream pointer is null.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "<tag><message>: <text of errno>!\n"
void log_errno(const char* message);

// Text of the current errno, for lines that carry it.
const char* error_text();

// Opens "/dev/console" when no stream is set; ends the process with status 5 if it cannot.
void open_log_if_unset();

// Opens "/dev/console" when no stream is set; if it cannot, the log goes to the library's own
// duplicate of stderr, or nowhere when even that fails. Never ends the process.
void open_log_or_stderr_if_unset();

// The log goes to the library's own duplicate of `fd`. A stream the library opened before is
// closed; one the program set is left to it. 0, or -1 with errno when fd cannot be duplicated.
int log_to_duplicate_of(int fd);

// Closes the stream (the program's own one too) and clears the pointer.
void close_log();

}  // namespace zrqsm
