// The lock operations cost exactly the semaphore operations of the turnstile lock, grouped into
// as few calls as the library's build makes them, and nothing else. This program defines semop and
// semctl itself (it exports its symbols, so the library's calls land here first) and records every
// call before passing it on to libc; a seccomp filter turns any other system call made on the way
// into a SIGSYS that is recorded too, so a log line, an allocation that reaches the kernel or a
// clock read through a system call shows up as well.
#include "ipc/semctl_argument.hpp"
#include "libc_entry_points.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Handle = LIB_SHARED_MEM_IFACE_HANDLE;
using zrqsm_test::kRegion;

constexpr const char* kCaller = "syscall_count_test";
constexpr int kMaxCalls = 64;

struct SemCall {
  bool isSemop;
  std::uint16_t number;
  short opOrCommand;  // semop: the value added; semctl: the command
  short flags;        // semop only
  bool timed;         // a semtimedop with a timeout
  int batch;          // operations of the same semop call share it
  int error;          // errno of a failed call, else 0
};

// Lives in a MAP_SHARED page so that the parent reads what the child recorded.
struct Recording {
  volatile bool on;
  int semCalls;
  SemCall sem[kMaxCalls];
  int otherCalls;
  long other[kMaxCalls];
  std::int32_t result;
  bool finished;
};

Recording* g_recording = nullptr;
int g_batch = 0;

using SemopFn = int (*)(int, sembuf*, std::size_t);
using SemctlFn = int (*)(int, int, int, ...);
using SemtimedopFn = int (*)(int, sembuf*, std::size_t, const timespec*);
SemopFn g_realSemop = nullptr;
SemctlFn g_realSemctl = nullptr;
SemtimedopFn g_realSemtimedop = nullptr;

void resolve_real_functions() {
  if (g_realSemop == nullptr) {
    g_realSemop = reinterpret_cast<SemopFn>(dlsym(RTLD_NEXT, "semop"));
    g_realSemctl = reinterpret_cast<SemctlFn>(dlsym(RTLD_NEXT, zrqsm_test::kSemctlEntryPoint));
    g_realSemtimedop =
        reinterpret_cast<SemtimedopFn>(dlsym(RTLD_NEXT, zrqsm_test::kSemtimedopEntryPoint));
  }
}

void record(const SemCall& call) {
  Recording* r = g_recording;
  if (r != nullptr && r->on && r->semCalls < kMaxCalls) {
    r->sem[r->semCalls++] = call;
  }
}

const char* semop_letter(const SemCall& c) {
  if (c.opOrCommand == 0) {
    return "Z";
  }
  if (c.opOrCommand > 0) {
    return "V";
  }
  if ((c.flags & IPC_NOWAIT) != 0) {
    return "T";
  }
  return c.timed ? "W" : "P";
}

// "P0", "V2", "T3" (a take with IPC_NOWAIT), "W0" (a wait with a timeout), "Z1" (a test for 0),
// "GETVAL1"; "+undo" for SEM_UNDO, operations of one semop call joined by '&', and ":EAGAIN"
// after a call that failed.
// Appended piece by piece: "literal" + std::string trips GCC 12's false -Wrestrict at -O3.
std::string describe(const Recording& r) {
  std::string text;
  for (int i = 0; i < r.semCalls; ++i) {
    const SemCall& c = r.sem[i];
    if (i > 0) {
      text += (c.isSemop && r.sem[i - 1].isSemop && c.batch == r.sem[i - 1].batch) ? "&" : " ";
    }
    if (c.isSemop) {
      text += semop_letter(c);
      text += std::to_string(c.number);
      if (c.opOrCommand < -1 || c.opOrCommand > 1) {
        text.append("(").append(std::to_string(c.opOrCommand)).append(")");
      }
      if ((c.flags & SEM_UNDO) != 0) {
        text += "+undo";
      }
    } else {
      if (c.opOrCommand == GETVAL) {
        text += "GETVAL";
      } else {
        text.append("semctl").append(std::to_string(c.opOrCommand)).append("_");
      }
      text += std::to_string(c.number);
    }
    const bool lastOfCall =
        i + 1 == r.semCalls || !c.isSemop || !r.sem[i + 1].isSemop || r.sem[i + 1].batch != c.batch;
    if (c.error != 0 && lastOfCall) {
      text.append(":").append(c.error == EAGAIN ? "EAGAIN" : strerrorname_np(c.error));
    }
  }
  return text;
}

std::string describe_other_calls(const Recording& r) {
  std::string text;
  for (int i = 0; i < r.otherCalls; ++i) {
    text.append(i > 0 ? " " : "").append(std::to_string(r.other[i]));
  }
  return text;
}

}  // namespace

namespace {

void record_semop(const sembuf* operations, std::size_t count, bool timed, int result) {
  const int error = result == 0 ? 0 : errno;
  ++g_batch;
  for (std::size_t i = 0; i < count; ++i) {
    record({true, operations[i].sem_num, operations[i].sem_op, operations[i].sem_flg, timed,
            g_batch, error});
  }
  errno = error;
}

}  // namespace

// The library's semaphore calls, recorded while a case runs.
extern "C" int semop(int semId, sembuf* operations, std::size_t count) noexcept {
  resolve_real_functions();
  const int result = g_realSemop(semId, operations, count);
  record_semop(operations, count, false, result);
  return result;
}

extern "C" int semtimedop(int semId, sembuf* operations, std::size_t count,
                          const timespec* timeout) noexcept {
  resolve_real_functions();
  const int result = g_realSemtimedop(semId, operations, count, timeout);
  record_semop(operations, count, timeout != nullptr, result);
  return result;
}

extern "C" int semctl(int semId, int number, int command, ...) noexcept {
  resolve_real_functions();
  int result = 0;
  if (zrqsm::semctl_takes_argument(command)) {
    va_list args;
    va_start(args, command);
    const zrqsm::SemctlArgument argument = va_arg(args, zrqsm::SemctlArgument);
    va_end(args);
    result = g_realSemctl(semId, number, command, argument);
  } else {
    result = g_realSemctl(semId, number, command);
  }
  const int error = result == -1 ? errno : 0;
  record(
      {false, static_cast<std::uint16_t>(number), static_cast<short>(command), 0, false, 0, error});
  errno = error;
  return result;
}

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_I386;
#else
#define ZRQSM_NO_SECCOMP_ARCH 1
constexpr std::uint32_t kAuditArch = 0;
#endif

// Under an emulator the filter would see the emulator's own calls, and under AddressSanitizer
// the runtime's; there only the semaphore calls are compared.
#if defined(ZRQSM_NO_SECCOMP_ARCH) || defined(ZRQSM_TEST_UNDER_EMULATOR) || \
    defined(__SANITIZE_ADDRESS__)
constexpr bool kTrapOtherCalls = false;
#else
constexpr bool kTrapOtherCalls = true;
#endif

// What a semaphore operation may reach the kernel as, and what ending the child takes.
std::vector<long> allowed_system_calls() {
  return {
#ifdef __NR_semop
      __NR_semop,
#endif
#ifdef __NR_semtimedop
      __NR_semtimedop,
#endif
#ifdef __NR_semtimedop_time64
      __NR_semtimedop_time64,
#endif
#ifdef __NR_semctl
      __NR_semctl,
#endif
#ifdef __NR_ipc
      __NR_ipc,
#endif
      __NR_rt_sigreturn,
      __NR_exit,
      __NR_exit_group,
  };
}

void note_other_call(int, siginfo_t* info, void*) {
  Recording* r = g_recording;
  if (r->otherCalls < kMaxCalls) {
    r->other[r->otherCalls++] = info->si_syscall;
  }
}

// From here on every system call but the allowed ones traps into note_other_call and is skipped.
bool trap_other_system_calls() {
  struct sigaction action {};
  action.sa_sigaction = note_other_call;
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &action, nullptr) != 0) {
    return false;
  }
  const std::vector<long> allowed = allowed_system_calls();
  const auto count = static_cast<unsigned char>(allowed.size());
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (unsigned char i = 0; i < count; ++i) {
    // A match jumps over the remaining tests and the trap to the allow at the end.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(allowed[i]),
                               static_cast<unsigned char>(count - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Puts the region in the state a case starts from.
using Step = void (*)(Handle*);
// The operation whose system calls are counted.
using Operation = std::int32_t (*)(Handle*);

void nothing(Handle*) {}
void read_lock(Handle* h) { zrq_shared_memory_interface_reader_lock(h, kCaller); }
void read_lock_twice(Handle* h) {
  read_lock(h);
  read_lock(h);
}
void write_lock(Handle* h) { zrq_shared_memory_interface_writer_lock(h, kCaller); }
void hold_try_semaphore(Handle* h) {
  sembuf take{SEMA_TRY_WR_LOCK, -1, 0};
  semop(h->semId, &take, 1);
}
// A reader inside while the room reads 1 all the same, as a stray signal from outside leaves it.
void read_lock_room_raised(Handle* h) {
  read_lock(h);
  sembuf give{SEMA_NO_ACCESSING, +1, 0};
  semop(h->semId, &give, 1);
}

std::int32_t reader_lock(Handle* h) { return zrq_shared_memory_interface_reader_lock(h, kCaller); }
std::int32_t reader_unlock(Handle* h) {
  return zrq_shared_memory_interface_reader_unlock(h, kCaller);
}
std::int32_t writer_lock(Handle* h) { return zrq_shared_memory_interface_writer_lock(h, kCaller); }
std::int32_t writer_try_lock(Handle* h) {
  return zrq_shared_memory_interface_writer_try_lock(h, kCaller);
}
std::int32_t writer_unlock(Handle* h) {
  return zrq_shared_memory_interface_writer_unlock(h, kCaller);
}
// Timed locks: with time to spare they cost what the untimed ones do; with none (0 ms) every wait
// is a take without waiting, so a group that is not applied shows its single steps after it.
std::int32_t reader_lock_timed(Handle* h) {
  return zrq_shared_memory_interface_reader_lock_timed(h, kCaller, 1000);
}
std::int32_t reader_lock_now(Handle* h) {
  return zrq_shared_memory_interface_reader_lock_timed(h, kCaller, 0);
}
std::int32_t writer_lock_timed(Handle* h) {
  return zrq_shared_memory_interface_writer_lock_timed(h, kCaller, 1000);
}
std::int32_t writer_lock_now(Handle* h) {
  return zrq_shared_memory_interface_writer_lock_timed(h, kCaller, 0);
}
void hold_turnstile(Handle* h) {
  sembuf take{SEMA_NO_WAITING, -1, 0};
  semop(h->semId, &take, 1);
}
std::int32_t get_parent_pid(Handle*) { return static_cast<std::int32_t>(syscall(SYS_getppid)); }

// Registers, prepares, then runs the operation with the recording on; reports through `r`.
int record_in_child(Step setup, Operation operation, Recording* r) {
  g_LIB_SHARED_MEM_IFACE_LoggingFD = std::fopen("/dev/null", "w");
  Handle* handle = zrq_shared_memory_interface_register(kRegion, 64);
  if (handle == nullptr) {
    return zrqsm_test::kChildNotRegistered;
  }
  setup(handle);
  resolve_real_functions();
  if (kTrapOtherCalls && !trap_other_system_calls()) {
    return zrqsm_test::kChildNotPrepared;  // the seccomp filter was refused
  }
  r->on = true;
  r->result = operation(handle);
  r->on = false;
  r->finished = true;
  return zrqsm_test::kChildPassed;
}

class SystemCallRecording : public testing::Test {
 protected:
  void SetUp() override {
    void* page =
        mmap(nullptr, sizeof(Recording), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    g_recording = new (page) Recording{};
  }
  void TearDown() override {
    if (g_recording != nullptr) {
      munmap(g_recording, sizeof(Recording));
      g_recording = nullptr;
    }
  }

  // The recording of one run in a child, which passes when it got through.
  static const Recording& run(Step setup, Operation operation) {
    Recording* r = g_recording;
    const int status =
        zrqsm_test::run_in_child([&] { return record_in_child(setup, operation, r); });
    EXPECT_EQ(status, zrqsm_test::kChildPassed)
        << "2: registration failed, 3: the seccomp filter was refused";
    EXPECT_TRUE(r->finished);
    return *r;
  }
};

struct Case {
  const char* name;
  Step setup;
  Operation operation;
  std::int32_t result;
  const char* groupedCalls;  // the default build
  const char* literalCalls;  // built with ZRQSM_LITERAL_SEMOPS
};

#if defined(ZRQSM_LITERAL_SEMOPS)
constexpr bool kLiteralBuild = true;
#else
constexpr bool kLiteralBuild = false;
#endif

// P: wait, V: signal, T: take without waiting, Z: test for 0; the number is the semaphore.
const Case kCases[] = {
    {"FirstReaderLocks", nothing, reader_lock, ZRQSM_OK, "T0&T2 V2&T1&V0", "P0 P2 V2 P1 V0"},
    {"LaterReaderSkipsTheRoom", read_lock, reader_lock, ZRQSM_OK, "T0&T2 V2&V0", "P0 P2 V2 V0"},
    {"LastReaderOutFreesTheRoom", read_lock, reader_unlock, ZRQSM_OK, "P2 V2&Z1&V1",
     "P2 V2 GETVAL1 V1"},
    {"LastReaderOutLeavesARoomAbove0", read_lock_room_raised, reader_unlock, ZRQSM_OK,
     "P2 V2&Z1&V1:EAGAIN V2", "P2 V2 GETVAL1"},
    {"ReaderOutWithOthersInside", read_lock_twice, reader_unlock, ZRQSM_OK, "P2 V2", "P2 V2"},
    {"ReaderUnlockWithNoReader", nothing, reader_unlock, ZRQSM_NO_READ_LOCK, "P2 V2", "P2 V2"},
    {"WriterLocks", nothing, writer_lock, ZRQSM_OK, "T0&T1&T2 V2&V0", "P0 P1 P2 V2 V0"},
    {"WriterUnlocks", write_lock, writer_unlock, ZRQSM_OK, "P2 V2&V1", "P2 V2 V1"},
    {"WriterUnlockWithNoWriter", nothing, writer_unlock, ZRQSM_OK, "P2 V2", "P2 V2"},
    {"TryLockTakesTheLock", nothing, writer_try_lock, ZRQSM_OK, "T3 P2 V2&T0&T1&T2 V2&V0&V3",
     "T3 P2 V2 P0 P1 P2 V2 V0 V3"},
    {"TryLockWhileAnotherTries", hold_try_semaphore, writer_try_lock, ZRQSM_TRY_REFUSED,
     "T3:EAGAIN", "T3:EAGAIN"},
    {"TryLockWhileAWriterHolds", write_lock, writer_try_lock, ZRQSM_TRY_REFUSED, "T3 P2 V2&V3",
     "T3 P2 V2 V3"},
    {"TimedReaderLocks", nothing, reader_lock_timed, ZRQSM_OK, "T0&T2 V2&T1&V0", "W0 W2 V2 W1 V0"},
    {"TimedWriterLocks", nothing, writer_lock_timed, ZRQSM_OK, "T0&T1&T2 V2&V0", "W0 W1 W2 V2 V0"},
    // A timeout of 0: the semaphores of the untimed locks, each taken without waiting.
    {"TimedReaderLocksAtOnce", nothing, reader_lock_now, ZRQSM_OK, "T0&T2 V2&T1&V0",
     "T0 T2 V2 T1 V0"},
    {"TimedWriterLocksAtOnce", nothing, writer_lock_now, ZRQSM_OK, "T0&T1&T2 V2&V0",
     "T0 T1 T2 V2 V0"},
    {"ReaderOutOfTimeAtTheTurnstile", hold_turnstile, reader_lock_now, ZRQSM_TIMED_OUT,
     "T0&T2:EAGAIN T0:EAGAIN", "T0:EAGAIN"},
    // The room is not grouped with a wait: the mutex goes back first, then the room is waited for.
    {"FirstReaderOutOfTimeBehindAWriter", write_lock, reader_lock_now, ZRQSM_TIMED_OUT,
     "T0&T2 V2&T1&V0:EAGAIN V2 T1:EAGAIN P2 V2 V0", "T0 T2 V2 T1:EAGAIN P2 V2 V0"},
    // The turnstile is not grouped with the room wait: the writer keeps it while it waits.
    {"WriterOutOfTimeBehindAReader", read_lock, writer_lock_now, ZRQSM_TIMED_OUT,
     "T0&T1&T2:EAGAIN T0 T1:EAGAIN V0", "T0 T1:EAGAIN V0"},
};

// Names the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LockSystemCalls : public SystemCallRecording, public testing::WithParamInterface<Case> {};

TEST_P(LockSystemCalls, MakeOnlyTheSemaphoreOperationsOfTheAlgorithm) {
  const Case& c = GetParam();
  const Recording& r = run(c.setup, c.operation);
  EXPECT_EQ(r.result, c.result);
  EXPECT_EQ(describe(r), kLiteralBuild ? c.literalCalls : c.groupedCalls);
  EXPECT_EQ(r.otherCalls, 0) << "other system calls: " << describe_other_calls(r);
}

INSTANTIATE_TEST_SUITE_P(Lock, LockSystemCalls, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Without this, a filter that never trapped would let every case above pass.
TEST_F(SystemCallRecording, CatchesOtherSystemCalls) {
  if (!kTrapOtherCalls) {
    GTEST_SKIP() << "other system calls are not trapped in this build";
  }
  const Recording& r = run(nothing, get_parent_pid);
  EXPECT_EQ(describe(r), "");
  EXPECT_EQ(describe_other_calls(r), std::to_string(SYS_getppid));
}

}  // namespace
