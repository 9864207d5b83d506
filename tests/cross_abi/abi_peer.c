/*
 * One side of a region shared by processes built for different ABIs (x86-64, aarch64, 32-bit
 * ARM hard and soft float, 32- and 64-bit time_t; the ARM ones run under qemu).
 * tests/cross_abi/run passes the region around a ring of builds, a writer of one ABI followed by
 * a reader of the next, and then has one process of every build on the region at once.
 *
 *   abi_peer write  Registers the region (it must create it), checks that it is fresh, fills
 *                   the data under the write lock, takes and gives back one read lock, then
 *                   takes the write lock again by try-lock and exits holding it, still
 *                   registered, so the segment, its counters and the held lock stay behind.
 *   abi_peer read   Registers the segment the writer left and checks, byte for byte, the data
 *                   and the whole management area against what the writer's calls must have
 *                   left there, and the semaphore values. Then it works the lock the other ABI
 *                   left: a try-lock is refused, an unlock ends the writer's hold, and writer
 *                   and reader locks go through under the writer's caller names, taking over
 *                   their trace records. It checks the area again and unregisters, which
 *                   removes the segment and leaves every semaphore at 1 for the next run.
 *   abi_peer gather <index> <count>
 *                   One of <count> processes registered at the same time. It reads once under
 *                   its own reader name, stamps its slot of the data with its ABI under the
 *                   write lock, and waits until every peer has; then, under the read lock, it
 *                   checks every peer's stamp, the attachment count, the write counters and
 *                   the trace records the others left. It leaves only when all have checked.
 *
 * Every mode logs into a temporary file and fails if the library wrote any error line. Exit
 * status: 0 when every check held, 1 otherwise; every mismatch is printed.
 */
#define _XOPEN_SOURCE 700

#include <zrq_shared_memory_interface.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#define REGION LIB_SHARED_MEM_IFACE_REGION_1
#define PEER_MAGIC 0x5A52514Du /* "ZRQM" read as a little-endian word */
#define MAX_REPORTED_BYTES 24

/* Names that live as long as the process: the library keeps their addresses. */
static const char kWriterName[] = "abi_peer_writer";
static const char kReaderName[] = "abi_peer_reader";

/* What the writer puts at pData: fixed-width fields only, so both ABIs agree on it. */
typedef struct {
  uint32_t magic;
  uint32_t writerAddressBytes; /* sizeof(void*) of the writing process */
  uint8_t pattern[56];
} PeerData;

static int g_failures;
/* The writer exits still registered, on purpose; kept here its handle is not a leak. */
static LIB_SHARED_MEM_IFACE_HANDLE* g_registeredAtExit;

static void fail(const char* what) {
  fprintf(stderr, "abi_peer(%u-byte addresses): %s\n", (unsigned)sizeof(void*), what);
  ++g_failures;
}

static void expect_int(const char* what, long found, long expected) {
  if (found != expected) {
    char line[160];
    snprintf(line, sizeof line, "%s: expected %ld, found %ld", what, expected, found);
    fail(line);
  }
}

static uint32_t address_word(const void* p) { return (uint32_t)(uintptr_t)p; }

static uint8_t pattern_byte(size_t i) { return (uint8_t)(i * 37u + 11u); }

/* Names the field at a byte offset of the management area, for mismatch reports. */
static void describe_offset(size_t off, char* out, size_t n) {
  static const char* const kHead[] = {"readerCount", "writerActive", "userCount", "reserved"};
  static const char* const kStats[] = {"readerLock",         "readerUnlock",     "readerAbort",
                                       "maxReader",          "writerTryCnt",     "writerTrySucc",
                                       "writerTryBusy",      "writerLock",       "writerUnlock",
                                       "writerUnlockBefore", "readerUnexpected", "reserved"};
  static const char* const kCounters[] = {"pCallerId", "lockCnt", "unlockCnt", "tryCnt", "busyCnt"};
  const size_t infos = offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, writerInfos);
  const size_t recordSize = sizeof(LIB_SHARED_MEM_IFACE_DEBUG_INFO);
  if (off < offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, stats)) {
    snprintf(out, n, "%s", kHead[off / 4]);
  } else if (off < infos) {
    snprintf(out, n, "stats.%s", kStats[(off - 16) / 4]);
  } else {
    const size_t record = (off - infos) / recordSize;
    const size_t in = (off - infos) % recordSize;
    const char* table = record < LIB_SHARED_MEM_IFACE_WRITER_INFOS ? "writerInfos" : "readerInfos";
    const size_t index = record < LIB_SHARED_MEM_IFACE_WRITER_INFOS
                             ? record
                             : record - LIB_SHARED_MEM_IFACE_WRITER_INFOS;
    if (in < offsetof(LIB_SHARED_MEM_IFACE_DEBUG_INFO, semas)) {
      snprintf(out, n, "%s[%zu].%s", table, index, kCounters[in / 4]);
    } else if (in < offsetof(LIB_SHARED_MEM_IFACE_DEBUG_INFO, callerName)) {
      snprintf(out, n, "%s[%zu].semas[%zu]", table, index, in - 20);
    } else {
      snprintf(out, n, "%s[%zu].callerName[%zu]", table, index, in - 24);
    }
  }
}

/* Compares the whole management area with the expected image and reports each differing byte. */
static void expect_area(const char* when, const LIB_SHARED_MEM_IFACE_MANAGMENT* found,
                        const LIB_SHARED_MEM_IFACE_MANAGMENT* expected) {
  const uint8_t* f = (const uint8_t*)found;
  const uint8_t* e = (const uint8_t*)expected;
  int reported = 0;
  for (size_t off = 0; off < sizeof *found; ++off) {
    if (f[off] == e[off]) {
      continue;
    }
    if (++reported > MAX_REPORTED_BYTES) {
      fail("... more bytes of the management area differ");
      return;
    }
    char field[64];
    char line[192];
    describe_offset(off, field, sizeof field);
    snprintf(line, sizeof line, "%s: management area byte %zu (%s): expected 0x%02x, found 0x%02x",
             when, off, field, e[off], f[off]);
    fail(line);
  }
}

static void expect_semaphores(const char* when, int semId, const int expected[5]) {
  for (int i = 0; i < LIB_SHARED_MEM_IFACE_SEMA_COUNT; ++i) {
    char what[96];
    snprintf(what, sizeof what, "%s: value of semaphore %d", when, i);
    expect_int(what, semctl(semId, i, GETVAL), expected[i]);
  }
}

static void fresh_area(LIB_SHARED_MEM_IFACE_MANAGMENT* m) {
  memset(m, 0, sizeof *m);
  for (int i = 0; i < LIB_SHARED_MEM_IFACE_WRITER_INFOS; ++i) {
    memset(m->writerInfos[i].semas, TRACE_NO_SEMA, sizeof m->writerInfos[i].semas);
  }
  for (int i = 0; i < LIB_SHARED_MEM_IFACE_READER_INFOS; ++i) {
    memset(m->readerInfos[i].semas, TRACE_NO_SEMA, sizeof m->readerInfos[i].semas);
  }
}

static void set_record(LIB_SHARED_MEM_IFACE_DEBUG_INFO* r, uint32_t callerId, const char* name,
                       uint32_t locks, uint32_t unlocks, uint32_t tries, uint32_t busy,
                       uint8_t depth2) {
  r->pCallerId = callerId;
  r->lockCnt = locks;
  r->unlockCnt = unlocks;
  r->tryCnt = tries;
  r->busyCnt = busy;
  r->semas[2] = depth2;
  strcpy(r->callerName, name);
}

/*
 * The area after the writer's calls: write lock and unlock, read lock and unlock, and a
 * try-lock that took the write lock, still held. The record addresses are the writer's.
 */
static void area_after_writer(LIB_SHARED_MEM_IFACE_MANAGMENT* m, uint32_t writerId,
                              uint32_t readerId) {
  fresh_area(m);
  m->writerActive = 1;
  m->stats.readerLock = 1;
  m->stats.readerUnlock = 1;
  m->stats.maxReader = 1;
  m->stats.writerTryCnt = 1;
  m->stats.writerTrySucc = 1;
  m->stats.writerLock = 2;
  m->stats.writerUnlock = 1;
  /* The held write lock shows as SEMA_NO_ACCESSING at depth 2. */
  set_record(&m->writerInfos[0], writerId, kWriterName, 2, 1, 1, 0, SEMA_NO_ACCESSING);
  set_record(&m->readerInfos[0], readerId, kReaderName, 1, 1, 0, 0, TRACE_NO_SEMA);
}

/*
 * The area after the reader's calls on top of that: a refused try-lock, the unlock that ends
 * the writer's hold, a write lock and unlock, and a read lock and unlock, all under the same
 * names, whose records now carry the reader's addresses.
 */
static void area_after_reader(LIB_SHARED_MEM_IFACE_MANAGMENT* m) {
  area_after_writer(m, address_word(kWriterName), address_word(kReaderName));
  m->writerActive = 0;
  m->stats.readerLock = 2;
  m->stats.readerUnlock = 2;
  m->stats.writerTryCnt = 2;
  m->stats.writerTryBusy = 1;
  m->stats.writerLock = 3;
  m->stats.writerUnlock = 3;
  set_record(&m->writerInfos[0], address_word(kWriterName), kWriterName, 3, 3, 2, 1, TRACE_NO_SEMA);
  set_record(&m->readerInfos[0], address_word(kReaderName), kReaderName, 2, 2, 0, 0, TRACE_NO_SEMA);
}

static const int kAllFree[5] = {1, 1, 1, 1, 1};
static const int kWriterHolds[5] = {1, 0, 1, 1, 1};

static void expect_no_log_lines(FILE* log) {
  fflush(log);
  const long length = ftell(log);
  if (length <= 0) {
    return;
  }
  char text[1024] = {0};
  rewind(log);
  const size_t got = fread(text, 1, sizeof text - 1, log);
  text[got] = '\0';
  fprintf(stderr, "%s", text);
  fail("the library wrote error lines (above)");
}

/* Registers the peers' region; expectCreated is 1 for a new one, 0 for one left by another
 * peer, -1 for either. */
static LIB_SHARED_MEM_IFACE_HANDLE* register_region(FILE* log, int32_t expectCreated) {
  g_LIB_SHARED_MEM_IFACE_LoggingFD = log;
  LIB_SHARED_MEM_IFACE_HANDLE* h = zrq_shared_memory_interface_register(REGION, sizeof(PeerData));
  if (h == NULL) {
    expect_no_log_lines(log);
    fail("registration failed");
    return NULL;
  }
  if (expectCreated >= 0 && h->created != expectCreated) {
    /* Not the region the other side left (or not a new one): the lock calls could block. */
    fail(expectCreated ? "the region is there already" : "the region is not there");
    zrq_shared_memory_interface_unregister(h);
    return NULL;
  }
  expect_int("projId", h->projId, REGION);
  expect_int("size", (long)h->size, (long)sizeof(PeerData));
  expect_int("pData - pManagment", (long)((char*)h->pData - (char*)h->pManagment),
             LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE);
  return h;
}

static int run_writer(FILE* log) {
  LIB_SHARED_MEM_IFACE_HANDLE* h = register_region(log, 1);
  if (h == NULL) {
    return 1;
  }
  g_registeredAtExit = h;
  LIB_SHARED_MEM_IFACE_MANAGMENT expected;
  fresh_area(&expected);
  expect_area("fresh region", h->pManagment, &expected);
  expect_semaphores("fresh region", h->semId, kAllFree);

  expect_int("writer lock", zrq_shared_memory_interface_writer_lock(h, kWriterName), ZRQSM_OK);
  PeerData* data = h->pData;
  data->magic = PEER_MAGIC;
  data->writerAddressBytes = (uint32_t)sizeof(void*);
  for (size_t i = 0; i < sizeof data->pattern; ++i) {
    data->pattern[i] = pattern_byte(i);
  }
  expect_int("writer unlock", zrq_shared_memory_interface_writer_unlock(h, kWriterName), ZRQSM_OK);
  expect_int("reader lock", zrq_shared_memory_interface_reader_lock(h, kReaderName), ZRQSM_OK);
  expect_int("reader unlock", zrq_shared_memory_interface_reader_unlock(h, kReaderName), ZRQSM_OK);
  expect_int("writer try-lock", zrq_shared_memory_interface_writer_try_lock(h, kWriterName),
             ZRQSM_OK);

  /* Checked here too, so that a mismatch on the reading side is one of the two ABIs disagreeing. */
  area_after_writer(&expected, address_word(kWriterName), address_word(kReaderName));
  expect_area("after writing", h->pManagment, &expected);
  expect_semaphores("after writing", h->semId, kWriterHolds);
  expect_no_log_lines(log);
  if (g_failures == 0) {
    printf("abi_peer(%u-byte addresses): wrote region %d, exits holding the write lock\n",
           (unsigned)sizeof(void*), REGION);
  }
  return g_failures == 0 ? 0 : 1;
}

static void expect_peer_data(const PeerData* data) {
  expect_int("data magic", (long)data->magic, (long)PEER_MAGIC);
  for (size_t i = 0; i < sizeof data->pattern; ++i) {
    if (data->pattern[i] != pattern_byte(i)) {
      char what[64];
      snprintf(what, sizeof what, "data pattern byte %zu", i);
      expect_int(what, data->pattern[i], pattern_byte(i));
      return;
    }
  }
}

/* Takes the lock the way the writer left it: refused while it holds it, free once ended. */
static void work_the_lock(LIB_SHARED_MEM_IFACE_HANDLE* h) {
  expect_int("try-lock while the other process holds the write lock",
             zrq_shared_memory_interface_writer_try_lock(h, kWriterName), ZRQSM_TRY_REFUSED);
  expect_int("unlock of the other process's write lock",
             zrq_shared_memory_interface_writer_unlock(h, kWriterName), ZRQSM_OK);
  expect_semaphores("after ending the writer's hold", h->semId, kAllFree);
  expect_int("writer lock", zrq_shared_memory_interface_writer_lock(h, kWriterName), ZRQSM_OK);
  expect_int("writer unlock", zrq_shared_memory_interface_writer_unlock(h, kWriterName), ZRQSM_OK);
  expect_int("reader lock", zrq_shared_memory_interface_reader_lock(h, kReaderName), ZRQSM_OK);
  expect_int("reader unlock", zrq_shared_memory_interface_reader_unlock(h, kReaderName), ZRQSM_OK);
}

static int run_reader(FILE* log) {
  LIB_SHARED_MEM_IFACE_HANDLE* h = register_region(log, 0);
  if (h == NULL) {
    return 1;
  }
  const PeerData* data = h->pData;
  expect_peer_data(data);
  const unsigned writerAddressBytes = data->writerAddressBytes;

  /* The writer's record addresses are its own; they only have to be set. */
  const uint32_t writerId = h->pManagment->writerInfos[0].pCallerId;
  const uint32_t readerId = h->pManagment->readerInfos[0].pCallerId;
  if (writerId == 0 || readerId == 0) {
    fail("the writer's trace records are not claimed");
  }
  LIB_SHARED_MEM_IFACE_MANAGMENT expected;
  area_after_writer(&expected, writerId, readerId);
  expect_area("as the writer left it", h->pManagment, &expected);
  expect_semaphores("as the writer left it", h->semId, kWriterHolds);

  work_the_lock(h);
  area_after_reader(&expected);
  expect_area("after reading", h->pManagment, &expected);
  expect_semaphores("after reading", h->semId, kAllFree);
  expect_no_log_lines(log);

  /* This is the last attachment: unregistering removes the segment. */
  const int shmId = h->shmId;
  zrq_shared_memory_interface_unregister(h);
  struct shmid_ds status;
  if (shmctl(shmId, IPC_STAT, &status) == 0) {
    fail("the segment is still there after the last unregistration");
  }
  if (g_failures == 0) {
    printf("abi_peer(%u-byte addresses): region %d as a peer with %u-byte addresses left it: ok\n",
           (unsigned)sizeof(void*), REGION, writerAddressBytes);
  }
  return g_failures == 0 ? 0 : 1;
}

/* What the gathered peers keep at pData, in the same 64 bytes as PeerData. */
#define MAX_GATHERED 48
typedef struct {
  uint32_t arrived;  /* peers that have stamped their slot */
  uint32_t departed; /* peers that have finished their checks */
  uint32_t reserved[2];
  uint8_t stamp[MAX_GATHERED]; /* peer i: sizeof(void*) * 16 + sizeof(time_t), 0 until it came */
} GatherData;
_Static_assert(sizeof(GatherData) == sizeof(PeerData), "both modes register the same size");

static const char kGatherWriterName[] = "abi_peer_gather";
/*
 * "abi_peer_gather_<index>", kept for the process's life. The trace finds a caller's record by
 * the address of its name first, and peers of the same build have the same addresses, so each
 * index keeps its name at an address of its own.
 */
static char g_gatherReaderNames[MAX_GATHERED][32];
#define g_gatherReaderName g_gatherReaderNames[g_gatherIndex]
static uint32_t g_gatherIndex;

static uint8_t own_stamp(void) { return (uint8_t)(sizeof(void*) * 16u + sizeof(time_t)); }

/* Reads *counter under the read lock until it reaches `count`. The runner's timeout bounds it. */
static void wait_for_all(LIB_SHARED_MEM_IFACE_HANDLE* h, const volatile uint32_t* counter,
                         uint32_t count) {
  for (;;) {
    if (zrq_shared_memory_interface_reader_lock(h, g_gatherReaderName) != ZRQSM_OK) {
      fail("reader lock while waiting for the other peers");
      return;
    }
    const uint32_t seen = *counter;
    zrq_shared_memory_interface_reader_unlock(h, g_gatherReaderName);
    if (seen >= count) {
      return;
    }
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
}

static const LIB_SHARED_MEM_IFACE_DEBUG_INFO* record_named(
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* first, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (first[i].pCallerId != 0 &&
        strncmp(first[i].callerName, name, sizeof first[i].callerName) == 0) {
      return &first[i];
    }
  }
  return NULL;
}

/* Under the read lock, with every peer arrived and none gone. */
static void check_gathered(const LIB_SHARED_MEM_IFACE_HANDLE* h, const GatherData* data,
                           uint32_t count, char* stamps, size_t stampsSize) {
  const LIB_SHARED_MEM_IFACE_MANAGMENT* m = h->pManagment;
  struct shmid_ds status;
  if (shmctl(h->shmId, IPC_STAT, &status) != 0) {
    fail("shmctl IPC_STAT of the segment");
  } else {
    expect_int("processes attached", (long)status.shm_nattch, (long)count);
  }
  expect_int("arrived", (long)data->arrived, (long)count);
  size_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned addressBytes = data->stamp[i] / 16u;
    const unsigned timeBytes = data->stamp[i] % 16u;
    if ((addressBytes != 4 && addressBytes != 8) || (timeBytes != 4 && timeBytes != 8)) {
      char what[64];
      snprintf(what, sizeof what, "stamp of peer %u", (unsigned)i);
      expect_int(what, data->stamp[i], 0x48);
    }
    used += (size_t)snprintf(stamps + used, used < stampsSize ? stampsSize - used : 0, "%s%u/%u",
                             i == 0 ? "" : " ", addressBytes, timeBytes);
    char name[32];
    snprintf(name, sizeof name, "abi_peer_gather_%u", (unsigned)i);
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* reader =
        record_named(m->readerInfos, LIB_SHARED_MEM_IFACE_READER_INFOS, name);
    /* Its first read is done; it may be waiting for, or in, another one now. */
    if (reader == NULL) {
      fail("a peer's reader record is missing");
    } else if (reader->unlockCnt == 0 || reader->lockCnt < reader->unlockCnt ||
               reader->lockCnt > reader->unlockCnt + 1) {
      char what[64];
      snprintf(what, sizeof what, "%s: locks %u, unlocks %u", name, (unsigned)reader->lockCnt,
               (unsigned)reader->unlockCnt);
      fail(what);
    }
  }
  /*
   * Each peer takes the write lock once to arrive and once to leave, all under one name. A lock
   * is counted before it waits and an unlock before it lets go, so under the read lock the
   * unlocks are exact and the locks include the writers still waiting to leave.
   */
  const uint32_t unlocks = m->stats.writerUnlock;
  expect_int("write unlocks", (long)unlocks, (long)(count + data->departed));
  if (m->stats.writerLock < unlocks || m->stats.writerLock > 2 * count) {
    expect_int("write locks", (long)m->stats.writerLock, (long)unlocks);
  }
  const LIB_SHARED_MEM_IFACE_DEBUG_INFO* writer =
      record_named(m->writerInfos, LIB_SHARED_MEM_IFACE_WRITER_INFOS, kGatherWriterName);
  if (writer == NULL) {
    fail("the peers' writer record is missing");
  } else {
    expect_int("writer record unlocks", (long)writer->unlockCnt, (long)unlocks);
    if (writer->lockCnt < unlocks || writer->lockCnt > m->stats.writerLock) {
      expect_int("writer record locks", (long)writer->lockCnt, (long)m->stats.writerLock);
    }
  }
  if (m->readerCount == 0) {
    fail("no reader counted in while this peer reads");
  }
}

static int run_gathered(FILE* log, uint32_t index, uint32_t count) {
  g_gatherIndex = index;
  snprintf(g_gatherReaderName, sizeof g_gatherReaderName, "abi_peer_gather_%u", (unsigned)index);
  LIB_SHARED_MEM_IFACE_HANDLE* h = register_region(log, -1);
  if (h == NULL) {
    return 1;
  }
  GatherData* data = h->pData;

  expect_int("first read", zrq_shared_memory_interface_reader_lock(h, g_gatherReaderName),
             ZRQSM_OK);
  zrq_shared_memory_interface_reader_unlock(h, g_gatherReaderName);
  expect_int("write lock to arrive", zrq_shared_memory_interface_writer_lock(h, kGatherWriterName),
             ZRQSM_OK);
  expect_int("own slot before arriving", data->stamp[index], 0);
  data->stamp[index] = own_stamp();
  ++data->arrived;
  zrq_shared_memory_interface_writer_unlock(h, kGatherWriterName);

  wait_for_all(h, &data->arrived, count);
  char stamps[4 * MAX_GATHERED] = "";
  if (zrq_shared_memory_interface_reader_lock(h, g_gatherReaderName) == ZRQSM_OK) {
    check_gathered(h, data, count, stamps, sizeof stamps);
    zrq_shared_memory_interface_reader_unlock(h, g_gatherReaderName);
  } else {
    fail("reader lock for the checks");
  }

  expect_int("write lock to leave", zrq_shared_memory_interface_writer_lock(h, kGatherWriterName),
             ZRQSM_OK);
  ++data->departed;
  zrq_shared_memory_interface_writer_unlock(h, kGatherWriterName);
  /* Nobody unregisters before all have checked: the attachment count is part of the checks. */
  wait_for_all(h, &data->departed, count);
  expect_no_log_lines(log);
  zrq_shared_memory_interface_unregister(h);
  if (g_failures == 0) {
    printf(
        "abi_peer(%u-byte addresses, %u-byte time_t): peer %u of %u at once, stamps (address/"
        "time_t bytes) %s: ok\n",
        (unsigned)sizeof(void*), (unsigned)sizeof(time_t), (unsigned)index, (unsigned)count,
        stamps);
  }
  return g_failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const int writing = argc == 2 && strcmp(argv[1], "write") == 0;
  const int reading = argc == 2 && strcmp(argv[1], "read") == 0;
  const int gathering = argc == 4 && strcmp(argv[1], "gather") == 0;
  const long index = gathering ? strtol(argv[2], NULL, 10) : 0;
  const long count = gathering ? strtol(argv[3], NULL, 10) : 0;
  if (!writing && !reading &&
      !(gathering && count > 0 && count <= MAX_GATHERED && index >= 0 && index < count)) {
    fprintf(stderr, "usage: abi_peer write|read|gather <index> <count (at most %d)>\n",
            MAX_GATHERED);
    return 2;
  }
  FILE* log = tmpfile();
  if (log == NULL) {
    perror("abi_peer: tmpfile");
    return 1;
  }
  if (gathering) {
    return run_gathered(log, (uint32_t)index, (uint32_t)count);
  }
  return writing ? run_writer(log) : run_reader(log);
}
