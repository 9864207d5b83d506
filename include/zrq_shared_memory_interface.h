/*
 * zrqsmiface: System V shared memory regions shared by several processes under a
 * cross-process readers-writer lock, with lock statistics and per-caller trace records.
 *
 * Conventions
 * - Regions: exactly three, named by the LIB_SHARED_MEM_IFACE_REGION_* identifiers. Each is
 *   one semaphore set of five semaphores and one segment: a 1344-byte management area
 *   followed by the caller's data at pData.
 * - Ownership: zrq_shared_memory_interface_register() allocates the handle; it belongs to
 *   the caller until zrq_shared_memory_interface_unregister() frees it. Never free it
 *   yourself, never use it or its pData after unregistering.
 * - NULL: registration returns NULL on every failure (the cause goes to the error log).
 *   A NULL handle is refused by every call (lock calls return ZRQSM_NULL_HANDLE;
 *   unregister does nothing).
 * - Result codes (int32_t): the ZRQSM_* result codes below.
 * - Error log: lines tagged "[LIB_SHARED_MEM_IFACE MAIN][ERR]" go to the stream in
 *   g_LIB_SHARED_MEM_IFACE_LoggingFD. Registration opens "/dev/console" when the pointer is
 *   NULL and ends the process with status 5 if that fails; the last unregistration closes
 *   the stream, also one the program set. Set it before the first registration to log
 *   elsewhere.
 * - Processes and threads: the locks work across processes and threads. Semaphores are
 *   used without undo: a process that dies holding a lock leaves it held. The locks are
 *   not re-entrant. Registration and unregistration must be serialised by the program
 *   when called from several threads of one process. Read locks are counted per handle,
 *   so threads sharing a handle share its count: use one handle per thread that takes
 *   read locks.
 * - Processes that die: beside each region the library keeps a record of its own of which
 *   registered process holds how many read and write locks, so that `zrqsm recover` can
 *   count a dead process's locks out exactly while others go on. A process is alive while
 *   any of its threads runs.
 * - Fork: a handle belongs to the process that registered it. A forked child may unregister
 *   its copy to free it; that gives back none of the parent's locks (the parent keeps its
 *   read locks and goes on using its handle). A child that takes locks should register for
 *   itself: locks taken through the copy work, but are not on the library's record.
 * - Signals: only the reader lock's first wait gives up on one (ZRQSM_INTERRUPTED). On
 *   Linux a process stopped and continued (SIGSTOP, SIGCONT) also returns from that wait
 *   with EINTR, without any handler: the reader lock then returns ZRQSM_INTERRUPTED and
 *   logs "OP P on 0 failed: Interrupted system call".
 * - The writer try-lock returns ZRQSM_TRY_REFUSED also when its take of SEMA_TRY_WR_LOCK
 *   fails for another reason than a busy semaphore (e.g. the set was removed), after the
 *   line "OP P_TRY failed: <text>".
 * - Layout: every record below except the handle lives in shared memory and has the same
 *   size and offsets on 32- and 64-bit builds (pCallerId holds the low 32 bits of an
 *   address), so 32- and 64-bit processes can share a region.
 */
#ifndef ZRQ_SHARED_MEMORY_INTERFACE_H
#define ZRQ_SHARED_MEMORY_INTERFACE_H

#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define ZRQSM_API __attribute__((visibility("default")))
#else
#define ZRQSM_API
#endif

/* No function here throws; C++ callers (and the library's own definitions) see it said. */
#ifdef __cplusplus
#define ZRQSM_NOEXCEPT noexcept
#else
#define ZRQSM_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The three regions a process may register. */
#define LIB_SHARED_MEM_IFACE_REGION_1 20130810
#define LIB_SHARED_MEM_IFACE_REGION_2 20160122
#define LIB_SHARED_MEM_IFACE_REGION_3 20191008

/* Result codes of the lock and statistics calls. */
#define ZRQSM_OK 0                    /* done */
#define ZRQSM_TRY_REFUSED 1           /* writer try-lock refused: a writer is active or trying */
#define ZRQSM_NO_MANAGEMENT_AREA (-1) /* no management area (or a NULL snapshot destination) */
#define ZRQSM_SEMAPHORE_FAILED (-2)   /* a semaphore operation failed */
#define ZRQSM_NULL_HANDLE (-3)        /* NULL handle */
#define ZRQSM_INTERRUPTED (-4)        /* the reader lock's first wait was interrupted by a signal */
#define ZRQSM_NO_READ_LOCK (-5)       /* reader unlock with no read lock to give back */
#define ZRQSM_TIMED_OUT (-6)          /* a timed lock ran out of time; nothing is held */

/* Semaphore numbers within a region's set. */
#define SEMA_NO_WAITING 0    /* entry turnstile */
#define SEMA_NO_ACCESSING 1  /* room lock: held by the readers together or by one writer */
#define SEMA_COUNTER_MUTEX 2 /* guards readerCount, writerActive and readerLocks */
#define SEMA_TRY_WR_LOCK 3   /* admits one writer try-lock at a time */
#define SEMA_LIB_MGR 4       /* serialises registration and unregistration */
#define LIB_SHARED_MEM_IFACE_SEMA_COUNT 5

/* Trace kinds: which counter of a trace record a trace call raises. */
#define TRACE_KIND_NONE (-1)
#define TRACE_KIND_LOCK 0
#define TRACE_KIND_UNLOCK 1
#define TRACE_KIND_TRY 2
#define TRACE_KIND_BUSY 3

/* A semas[] byte meaning "no semaphore at this depth". */
#define TRACE_NO_SEMA 0xFF

#define LIB_SHARED_MEM_IFACE_WRITER_INFOS 4
#define LIB_SHARED_MEM_IFACE_READER_INFOS 16
#define LIB_SHARED_MEM_IFACE_CALLER_NAME_SIZE 40
#define LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE 1344

/* Lock statistics, twelve counters; also what zrq_shared_memory_interface_get_stats copies. */
typedef struct {
  uint32_t readerLock;         /* reader lock calls */
  uint32_t readerUnlock;       /* reader unlock calls */
  uint32_t readerAbort;        /* reader locks interrupted at the turnstile */
  uint32_t maxReader;          /* highest readerCount reached */
  uint32_t writerTryCnt;       /* writer try-lock calls */
  uint32_t writerTrySucc;      /* try-locks that went on to take the lock */
  uint32_t writerTryBusy;      /* try-locks refused because a writer was active */
  uint32_t writerLock;         /* writer lock calls (a successful try-lock makes one too) */
  uint32_t writerUnlock;       /* writer unlock calls */
  uint32_t writerUnlockBefore; /* writer unlocks that found no active writer */
  uint32_t readerUnexpected;   /* reader unlocks that found no reader to count out */
  uint32_t reserved;
} LIB_SHARED_MEM_IFACE_STATS;

/* One caller's trace record, 64 bytes. */
typedef struct {
  uint32_t pCallerId; /* low 32 bits of the caller name's address; 0: record free */
  uint32_t lockCnt;
  uint32_t unlockCnt;
  uint32_t tryCnt;
  uint32_t busyCnt;
  uint8_t semas[4]; /* semaphore waited for or held at each nesting depth, or TRACE_NO_SEMA */
  char callerName[LIB_SHARED_MEM_IFACE_CALLER_NAME_SIZE];
} LIB_SHARED_MEM_IFACE_DEBUG_INFO;

/* The management area at the start of every region's segment, 1344 bytes. */
typedef struct {
  uint32_t readerCount;  /* readers counted in */
  uint32_t writerActive; /* 1 while a writer holds the lock */
  uint32_t userCount;
  uint32_t reserved;
  LIB_SHARED_MEM_IFACE_STATS stats;
  /* writerInfos is the "debug area" that the trace and trace-dump functions take. */
  LIB_SHARED_MEM_IFACE_DEBUG_INFO writerInfos[LIB_SHARED_MEM_IFACE_WRITER_INFOS];
  LIB_SHARED_MEM_IFACE_DEBUG_INFO readerInfos[LIB_SHARED_MEM_IFACE_READER_INFOS];
} LIB_SHARED_MEM_IFACE_MANAGMENT;

/* A process's registration of one region (process-local, not shared). */
typedef struct {
  void* pData;                                /* the caller's data: segment base + 1344 */
  int32_t projId;                             /* the region */
  uint32_t size;                              /* bytes of data this registration asked for */
  int32_t semId;                              /* semaphore set */
  int32_t shmId;                              /* segment; -1 after unregistration */
  int32_t created;                            /* 1 if this registration created the segment */
  int32_t readerLocks;                        /* read locks held through this handle */
  LIB_SHARED_MEM_IFACE_MANAGMENT* pManagment; /* segment base; NULL once detached */
} LIB_SHARED_MEM_IFACE_HANDLE;

/* The error log stream (see Conventions). */
ZRQSM_API extern FILE* g_LIB_SHARED_MEM_IFACE_LoggingFD;

/* Region */
ZRQSM_API LIB_SHARED_MEM_IFACE_HANDLE* zrq_shared_memory_interface_register(
    int32_t proj_id, uint32_t size) ZRQSM_NOEXCEPT;
ZRQSM_API void zrq_shared_memory_interface_unregister(LIB_SHARED_MEM_IFACE_HANDLE* handle)
    ZRQSM_NOEXCEPT;

/* Lock. caller names the caller in the trace: a string that lives as long as the process. */
ZRQSM_API int32_t zrq_shared_memory_interface_reader_lock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                          const char* caller) ZRQSM_NOEXCEPT;
ZRQSM_API int32_t zrq_shared_memory_interface_reader_unlock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                            const char* caller) ZRQSM_NOEXCEPT;
ZRQSM_API int32_t zrq_shared_memory_interface_writer_lock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                          const char* caller) ZRQSM_NOEXCEPT;
ZRQSM_API int32_t zrq_shared_memory_interface_writer_try_lock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                              const char* caller) ZRQSM_NOEXCEPT;
ZRQSM_API int32_t zrq_shared_memory_interface_writer_unlock(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                            const char* caller) ZRQSM_NOEXCEPT;

/* Timed locks (since ZRQSMIFACE_2.1): the reader and writer lock on the same semaphores in the
 * same order, each wait given up once timeoutMs milliseconds of the monotonic clock have passed
 * since the call; 0 tries once without waiting. ZRQSM_TIMED_OUT: nothing is held, the caller's
 * trace shows nothing held. A signal at the reader's first wait gives ZRQSM_INTERRUPTED as in
 * the untimed lock; every other wait goes on until the time is up. Other results, statistics
 * and trace as for the untimed calls. Unlock with the untimed unlock calls. */
ZRQSM_API int32_t zrq_shared_memory_interface_reader_lock_timed(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                                const char* caller,
                                                                uint32_t timeoutMs) ZRQSM_NOEXCEPT;
ZRQSM_API int32_t zrq_shared_memory_interface_writer_lock_timed(LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                                const char* caller,
                                                                uint32_t timeoutMs) ZRQSM_NOEXCEPT;

/* Trace records. debugArea is &pManagment->writerInfos[0]; the reader records follow it. */
ZRQSM_API void zrq_shared_memory_interface_debug_initialize(
    LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea) ZRQSM_NOEXCEPT;
ZRQSM_API LIB_SHARED_MEM_IFACE_DEBUG_INFO*
zrq_shared_memory_interface_debug_search_or_create_element(const char* caller,
                                                           LIB_SHARED_MEM_IFACE_DEBUG_INFO* first,
                                                           int32_t count) ZRQSM_NOEXCEPT;
ZRQSM_API void zrq_shared_memory_interface_debug_write_infos(
    LIB_SHARED_MEM_IFACE_DEBUG_INFO* record, int32_t kind, int32_t sema,
    int32_t depth) ZRQSM_NOEXCEPT;
ZRQSM_API void zrq_shared_memory_interface_debug_trace_reader(
    const char* caller, int32_t sema, int32_t depth, LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea,
    int32_t kind) ZRQSM_NOEXCEPT;
ZRQSM_API void zrq_shared_memory_interface_debug_trace_writer(
    const char* caller, int32_t sema, int32_t depth, LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea,
    int32_t kind) ZRQSM_NOEXCEPT;

/* Dumps to a stream. A NULL handle, stream or debug area writes nothing. */
ZRQSM_API void zrq_shared_memory_interface_write_statistic_and_debuginfos(
    const LIB_SHARED_MEM_IFACE_HANDLE* handle, FILE* stream) ZRQSM_NOEXCEPT;
ZRQSM_API void zrq_shared_memory_interface_write_semvalues_file(int32_t semId,
                                                                FILE* stream) ZRQSM_NOEXCEPT;
ZRQSM_API void zrq_shared_memory_interface_debug_write_file(
    FILE* stream, const LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea) ZRQSM_NOEXCEPT;

/* Dumps to the platform's crash log. Only the full dump opens and closes it. */
ZRQSM_API void zrq_shared_memory_interface_write_crashlog(const LIB_SHARED_MEM_IFACE_HANDLE* handle,
                                                          unsigned long crashlogArg) ZRQSM_NOEXCEPT;
ZRQSM_API void zrq_shared_memory_interface_write_semvalues_crashlog(int32_t semId) ZRQSM_NOEXCEPT;
ZRQSM_API void zrq_shared_memory_interface_debug_write_crashlog(
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* debugArea) ZRQSM_NOEXCEPT;

/* Copies the statistics block: ZRQSM_OK; ZRQSM_NO_MANAGEMENT_AREA without management area or
 * destination; ZRQSM_NULL_HANDLE for a NULL handle. */
ZRQSM_API int32_t zrq_shared_memory_interface_get_stats(
    const LIB_SHARED_MEM_IFACE_HANDLE* handle, LIB_SHARED_MEM_IFACE_STATS* dest) ZRQSM_NOEXCEPT;
/* Whole monotonic seconds since *stamp; update 1 then sets *stamp to now. NULL stamp: 0. */
ZRQSM_API int32_t zrq_shared_memory_interface_utils_get_ElapsedSecs(int32_t* stamp,
                                                                    int32_t update) ZRQSM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZRQ_SHARED_MEMORY_INTERFACE_H */
