/*
 * Appends formatted text to a crash-log file through one process-wide stream, whose null pointer
 * means that no log is open.
 */
#define _GNU_SOURCE
#include "crashlog.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static FILE* crashlog;

static const char* crashlog_path(void) {
  const char* path = getenv("CRASHLOG_FILE");
  return (path != NULL && path[0] != '\0') ? path : "/var/log/crashlog";
}

int opencrashlog(unsigned long arg) {
  (void)arg;
  /* Opens do not nest: one close ends them all. */
  if (crashlog != NULL) {
    return 0;
  }
  /* Never follow a link planted where the log should be. */
  int fd = open(crashlog_path(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return -1;
  }
  crashlog = fdopen(fd, "a");
  if (crashlog == NULL) {
    /* fdopen owns the descriptor only once it succeeds. */
    close(fd);
    return -1;
  }
  return 0;
}

int appendtocrashlog(const char* format, ...) {
  if (crashlog == NULL) {
    return -1;
  }
  va_list args;
  va_start(args, format);
  int written = vfprintf(crashlog, format, args);
  va_end(args);
  return written < 0 ? -1 : 0;
}

int closecrashlog(void) {
  if (crashlog == NULL) {
    return -1;
  }
  int rc = fclose(crashlog);
  /* fclose ends the stream even when it fails, so the pointer must go either way. */
  crashlog = NULL;
  return rc == 0 ? 0 : -1;
}
