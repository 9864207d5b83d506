// Every fixed text the library writes: the error log's lines and the dumps' lines. They are kept
// byte for byte, historic spellings ("Managment", "faild", "semas", the "!" after the newline of
// "Invalid proj_id") included: peers' log parsers, the inspector and the tests read them as they
// are. A line that takes values is a printf format; the sinks check it against its arguments.
#pragma once

#include <zrq_shared_memory_interface.h>

#include <array>

namespace zrqsm::text {

// Error log. Each line follows the tag.
inline constexpr char kLogTag[] = "[LIB_SHARED_MEM_IFACE MAIN][ERR]";
inline constexpr char kLogConsole[] = "/dev/console";
inline constexpr char kLogWithErrno[] = "%s: %s!\n";  // message, text of errno
inline constexpr char kWaitFailed[] = "OP P on %hu failed: %s\n";
inline constexpr char kSignalFailed[] = "OP V failed: %s\n";
inline constexpr char kTakeFailed[] = "OP P_TRY failed: %s\n";
inline constexpr char kGetAllFailed[] = "semctl GETALL failed";  // with errno
inline constexpr char kKeyFailed[] = "Generating a SYS-V key for semget with %s failed!";  // errno
inline constexpr char kSetAllFailed[] = "SETALL to 1 failed";  // with errno
inline constexpr char kSemgetFailed[] = "semget failed: %s\n";
inline constexpr char kRegistrationFailed[] = "zrq_shared_memory_interface_init failed: rc=%d\n";
inline constexpr char kShmgetFailed[] = "shmget failed!\n";
inline constexpr char kShmatFailed[] = "shmat faild: %s\n";
inline constexpr char kInvalidRegion[] = "Invalid proj_id\n!";
inline constexpr char kSizeZero[] = "Size must be greater than zero!\n";
inline constexpr char kSizeTooLarge[] = "Size too large!\n";
inline constexpr char kNoMemoryForHandle[] = "no memory to alloc handle!\n";
inline constexpr char kShmdtFailed[] = "shmdt failed: pHandle->pManagment =%p %s\n";
inline constexpr char kShmctlFailed[] = "shmctl failed: %s\n";
// Registration's checks of a semaphore set found under the region's key.
inline constexpr char kSetStatusFailed[] = "semctl IPC_STAT failed";  // with errno
inline constexpr char kSetOfOtherSize[] = "Semaphore set %d has %lu semaphores instead of %d!\n";
inline constexpr char kSetNeverSetUp[] = "Semaphore set %d was never set up by its creator!\n";

// Dumps, to a stream and to the crash log.
inline constexpr char kManagementHeading[] = "Semaphore Managment:\n";
inline constexpr char kCounterLine[] = "     Counter: reader=%u writer=%u user=%u\n\n";
inline constexpr char kSemaphoreValuesHeading[] = "Values of all used semas:\n";
inline constexpr char kSemaphoreValueLine[] = "    %s: %hu\n";  // name, value
inline constexpr char kStatisticsHeading[] = "Statistik der Semaphoren:\n";
inline constexpr char kTraceHeading[] = "SHARED MEM SEMA DEBUG INFO:\n";
inline constexpr char kWriterTableHeading[] = "Writer infos:\n";
inline constexpr char kReaderTableHeading[] = "Reader infos:\n";
inline constexpr char kRecordNumberLine[] = "User %d:\n";
inline constexpr char kRecordCallerLine[] = "caller (id=%p) %s:\n";
inline constexpr char kRecordCountsLine[] =
    "lock=%u unlock=%u semas=[%02hhx:%02hhx:%02hhx:%02hhx]\n";
inline constexpr char kEmptyLine[] = "\n";

// The statistics, laid out by each sink.
inline constexpr char kStreamReaderStatistics[] =
    "     Reader: Lock=%5u Unlock=%5u    MaxReader=%5u Abort=%u Unexpected=%u\n";
inline constexpr char kStreamTryStatistics[] =
    "Writer(TRY):  cnt=%5u   succ=%5u         busy=%5d\n";
inline constexpr char kStreamWriterStatistics[] =
    "     Writer: Lock=%5u Unlock=%5u UnlockBefore=%5u\n";
inline constexpr char kCrashLogReaderStatistics[] =
    "Reader: Lock=%u Unlock=%u MaxReader=%u abort=%d unexpected=%u\n";
inline constexpr char kCrashLogTryStatistics[] = "Writer(TRY): cnt=%u succ=%u busy=%d\n";
inline constexpr char kCrashLogWriterStatistics[] = "Writer: Lock=%u Unlock=%u UnlockBefore=%u\n";

// The semaphores' names, by number, as the dumps and the inspector print them.
inline constexpr std::array<const char*, LIB_SHARED_MEM_IFACE_SEMA_COUNT> kSemaphoreNames = {
    "SEMA_NO_WAITING", "SEMA_NO_ACCESSING", "SEMA_COUNTER_MUTEX", "SEMA_TRY_WR_LOCK",
    "SEMA_LIB_MGR"};

}  // namespace zrqsm::text
