/*
 * A small stand-in for the platform's crash-log service, for machines that have none.
 *
 * opencrashlog() opens the crash-log file for appending; appendtocrashlog() appends printf-style
 * text to it; closecrashlog() closes it. The file is the one named by the environment variable
 * CRASHLOG_FILE, or "/var/log/crashlog" when that is unset. The argument of opencrashlog() is
 * not used by this stand-in. Each function returns 0 on success and -1 on failure; appending or
 * closing while no crash log is open fails and does nothing.
 *
 * A program (or a test) may define these three functions itself: its definitions take the
 * place of this library's, since libzrqsmiface resolves them at run time.
 */
#ifndef CRASHLOG_H
#define CRASHLOG_H

#ifdef __cplusplus
extern "C" {
#endif

int opencrashlog(unsigned long arg);
int appendtocrashlog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int closecrashlog(void);

#ifdef __cplusplus
}
#endif

#endif /* CRASHLOG_H */
