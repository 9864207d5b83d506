// The zrqsm inspector, run as a program against real regions of this test's IPC namespace.
#include "ipc/semctl_argument.hpp"
#include "lock_scenario.hpp"
#include "test_support.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zrqsm_test;
using nlohmann::json;

// How the tool names a process in its JSON output.
json process_json(pid_t pid, const char* state) {
  return {{"pid", pid}, {"running", std::string(state) == "running"}, {"state", state}};
}

json status_json(std::vector<std::string> args) {
  args.insert(args.begin(), {"status", "--json"});
  const ToolResult result = run_tool(args);
  return json::parse(result.out);
}

const json& finding_about(const json& region, const std::string& semaphore) {
  for (const json& finding : region["verdict"]["findings"]) {
    if (finding["semaphore"] == semaphore) {
      return finding;
    }
  }
  static const json none;
  return none;
}

std::string region_heading(int number, std::int32_t id, const char* verdict) {
  char text[128];
  std::snprintf(text, sizeof text, "Region %d (%d), key 0x%08x: %s\n", number, id,
                static_cast<unsigned>(region_key(id)), verdict);
  return text;
}

// What the tool must leave as it found: the objects, the semaphore values, the attachments.
struct IpcPicture {
  int objects = 0;
  std::array<int, 5> values{};
  unsigned long attachments = 0;
  bool operator==(const IpcPicture&) const = default;
};

IpcPicture picture() {
  IpcPicture p;
  p.objects = ipc_object_count();
  if (const int semId = find_semaphore_set(); semId != -1) {
    p.values = semaphore_values(semId);
  }
  if (const int shmId = find_segment(); shmId != -1) {
    p.attachments = segment_attachments(shmId);
  }
  return p;
}

// Runs `status` with `args` and checks that it changed nothing it can see.
ToolResult status(const std::vector<std::string>& args) {
  const IpcPicture before = picture();
  std::vector<std::string> command{"status"};
  command.insert(command.end(), args.begin(), args.end());
  ToolResult result = run_tool(command);
  EXPECT_EQ(picture(), before) << "status changed the region";
  return result;
}

json status_json_unchanged(const std::vector<std::string>& args) {
  std::vector<std::string> command{"--json"};
  command.insert(command.end(), args.begin(), args.end());
  return json::parse(status(command).out);
}

class ZrqsmTool : public testing::Test {
 protected:
  // Registers region 1 in the test's own process, until the test ends.
  LIB_SHARED_MEM_IFACE_HANDLE* register_here() {
    handle_ = zrq_shared_memory_interface_register(kRegion, 64);
    EXPECT_NE(handle_, nullptr);
    return handle_;
  }
  void TearDown() override { zrq_shared_memory_interface_unregister(handle_); }

  CapturedLog log_;
  LIB_SHARED_MEM_IFACE_HANDLE* handle_ = nullptr;
};

TEST_F(ZrqsmTool, AbsentRegionsAreReportedAndNotCreated) {
  const ToolResult text = status({});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find(region_heading(1, LIB_SHARED_MEM_IFACE_REGION_1, "absent")),
            std::string::npos);
  EXPECT_NE(text.out.find(region_heading(2, LIB_SHARED_MEM_IFACE_REGION_2, "absent")),
            std::string::npos);
  EXPECT_NE(text.out.find(region_heading(3, LIB_SHARED_MEM_IFACE_REGION_3, "absent")),
            std::string::npos);

  // A region by number or by id, each once.
  const json answer = status_json_unchanged({"1", "20160122", "20130810"});
  ASSERT_EQ(answer["regions"].size(), 2u);
  EXPECT_EQ(answer["regions"][0]["id"], LIB_SHARED_MEM_IFACE_REGION_1);
  EXPECT_EQ(answer["regions"][1]["id"], LIB_SHARED_MEM_IFACE_REGION_2);
  for (const json& region : answer["regions"]) {
    EXPECT_EQ(region["semaphoreSet"]["exists"], false);
    EXPECT_EQ(region["segment"]["exists"], false);
    EXPECT_EQ(region["verdict"]["state"], "absent");
    EXPECT_EQ(region["topHolders"], nullptr) << "no region, so no lock profile";
  }
  EXPECT_EQ(ipc_object_count(), 0);
}

TEST_F(ZrqsmTool, FreshRegionShowsTheLibrarysOwnDumpAndIsOk) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  char* expected = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&expected, &size);
  zrq_shared_memory_interface_write_statistic_and_debuginfos(handle, stream);
  std::fclose(stream);
  const std::string dump(expected, size);
  std::free(expected);

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out.rfind(region_heading(1, kRegion, "ok"), 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\n  Dump:\n" + dump), std::string::npos) << text.out;

  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["dump"], dump);
  EXPECT_EQ(region["semaphoreSet"]["id"], handle->semId);
  for (const json& semaphore : region["semaphoreSet"]["semaphores"]) {
    EXPECT_EQ(semaphore["value"], 1);
    EXPECT_EQ(semaphore["waiters"], 0);
  }
  const json& segment = region["segment"];
  EXPECT_EQ(segment["id"], handle->shmId);
  EXPECT_EQ(segment["size"], LIB_SHARED_MEM_IFACE_MANAGMENT_SIZE + 64);
  EXPECT_EQ(segment["attachments"], 1);
  EXPECT_EQ(segment["creator"], process_json(getpid(), "running"));
  EXPECT_EQ(segment["ownership"]["uid"], getuid());
  EXPECT_EQ(region["management"]["readerCount"], 0);
  EXPECT_EQ(region["management"]["writers"], json::array());
  EXPECT_EQ(region["verdict"]["state"], "ok");
}

TEST_F(ZrqsmTool, ReaderInsideIsBusyAndNamedWithItsPid) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle, "inspected-reader"), ZRQSM_OK);

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("    reader 1 \"inspected-reader\": SEMA_NO_ACCESSING (depth 2)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  verdict: busy\n"), std::string::npos) << text.out;

  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["management"]["readerCount"], 1);
  const json& room = region["semaphoreSet"]["semaphores"][SEMA_NO_ACCESSING];
  EXPECT_EQ(room["value"], 0);
  EXPECT_EQ(room["last"], process_json(getpid(), "running"));
  const json& reader = region["management"]["readers"][0];
  EXPECT_EQ(reader["caller"], "inspected-reader");
  EXPECT_EQ(reader["semas"], json({0xFF, 0xFF, 1, 0xFF}));
  EXPECT_EQ(region["verdict"]["state"], "busy");
  const json& finding = finding_about(region, "SEMA_NO_ACCESSING");
  EXPECT_EQ(finding["severity"], "busy");
  EXPECT_EQ(finding["pid"], getpid());
}

// A writer killed inside the lock leaves the room taken for good (no undo); a reader that comes
// later waits for the room while it holds the turnstile.
TEST_F(ZrqsmTool, WriterKilledInsideTheLockIsNamedInAStuckVerdict) {
  Gate locked;
  ChildProcess doomed([&] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    if (handle == nullptr ||
        zrq_shared_memory_interface_writer_lock(handle, "doomed-writer") != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    locked.open();
    pause();
    return kChildPassed;
  });
  ASSERT_TRUE(locked.wait());
  const pid_t writer = doomed.pid();
  kill(writer, SIGKILL);
  ASSERT_EQ(doomed.wait(), 128 + SIGKILL);
  ChildProcess reader([&] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    return handle != nullptr &&
                   zrq_shared_memory_interface_reader_lock(handle, "late-reader") == ZRQSM_OK
               ? kChildPassed
               : kChildFailed;
  });
  ASSERT_TRUE(wait_for_waiters(find_semaphore_set(), SEMA_NO_ACCESSING, 1));

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("  verdict: stuck\n    stuck: SEMA_NO_ACCESSING is taken, and pid " +
                          std::to_string(writer) + " (gone)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("The trace shows it at writer \"doomed-writer\""), std::string::npos)
      << text.out;
  // A stuck verdict takes several looks, and each leaves the tool's pid as the segment's last
  // attach and on SEMA_LIB_MGR; the report names the process that was there before them.
  const std::string lateReader = "pid " + std::to_string(reader.pid()) + " (running)";
  EXPECT_NE(text.out.find("last attached or detached by " + lateReader), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  SEMA_LIB_MGR             1       0  " + std::to_string(reader.pid()) +
                          " (running)\n"),
            std::string::npos)
      << text.out;

  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["verdict"]["state"], "stuck");
  const json& finding = finding_about(region, "SEMA_NO_ACCESSING");
  EXPECT_EQ(finding["severity"], "stuck");
  EXPECT_EQ(finding["pid"], writer);
  const json& semaphores = region["semaphoreSet"]["semaphores"];
  EXPECT_EQ(semaphores[SEMA_NO_ACCESSING]["waiters"], 1);
  EXPECT_EQ(semaphores[SEMA_NO_ACCESSING]["last"], process_json(writer, "gone"));
  EXPECT_EQ(semaphores[SEMA_NO_WAITING]["last"], process_json(reader.pid(), "running"));
  EXPECT_EQ(finding_about(region, "SEMA_NO_WAITING")["severity"], "busy");
  EXPECT_EQ(region["management"]["writerActive"], 1);
  EXPECT_EQ(region["management"]["writers"][0]["caller"], "doomed-writer");
  EXPECT_EQ(region["segment"]["attachments"], 1);  // the reader; the writer's ended with it
}

// States that no lock step passes through, made by hand in a registered region.
struct DamagedCase {
  const char* name;
  int semaphore;  // set to `value`, or -1
  int value;
  std::uint32_t readerCount;
  std::uint32_t writerActive;
  const char* state;
  const char* words;  // in the finding's text
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedRegion : public ZrqsmTool, public testing::WithParamInterface<DamagedCase> {
 protected:
  // Sound again, so that the unregistration neither waits nor gives back what is not held.
  void TearDown() override {
    if (handle_ != nullptr) {
      handle_->pManagment->readerCount = 0;
      handle_->pManagment->writerActive = 0;
      unsigned short ones[5] = {1, 1, 1, 1, 1};
      semctl(handle_->semId, 0, SETALL, zrqsm::SemctlArgument{.array = ones});
    }
    ZrqsmTool::TearDown();
  }
};

TEST_P(DamagedRegion, GetsAVerdictThatSaysWhatIsWrong) {
  const DamagedCase& c = GetParam();
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  if (c.semaphore >= 0) {
    ASSERT_EQ(semctl(handle->semId, c.semaphore, SETVAL, zrqsm::SemctlArgument{.val = c.value}), 0);
  }
  handle->pManagment->readerCount = c.readerCount;
  handle->pManagment->writerActive = c.writerActive;

  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["verdict"]["state"], c.state);
  EXPECT_NE(region["verdict"].dump().find(c.words), std::string::npos) << region["verdict"].dump(2);
}

INSTANTIATE_TEST_SUITE_P(
    States, DamagedRegion,
    testing::Values(
        DamagedCase{"RoomTakenByNobody", SEMA_NO_ACCESSING, 0, 0, 0, "stuck",
                    "no reader is counted in and no writer is active"},
        DamagedCase{"RoomAboveOne", SEMA_NO_ACCESSING, 2, 0, 0, "broken", "is at 2, above 1"},
        DamagedCase{"WriterActiveRoomFree", -1, 0, 0, 1, "broken", "A writer is marked active"},
        DamagedCase{"ReadersInRoomFree", -1, 0, 2, 0, "broken", "2 readers are counted in"},
        DamagedCase{"RegistrationLockHeld", SEMA_LIB_MGR, 0, 0, 0, "busy",
                    "SEMA_LIB_MGR is held by pid"}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

// A lock holder that ended in one of the ways a process can end, with or without other processes
// still attached to the segment.
struct EndedHolderCase {
  const char* name;
  bool writer;        // the holder's lock: write, else read
  bool reaped;        // killed and reaped, else ended and left a zombie
  bool othersAttach;  // the test's own process stays registered
  const char* state;
  const char* words;  // in the finding on SEMA_NO_ACCESSING
  bool recovery;      // the finding says how to recover
};

void PrintTo(const EndedHolderCase& c, std::ostream* os) { *os << c.name; }

class EndedHolder : public ZrqsmTool, public testing::WithParamInterface<EndedHolderCase> {};

TEST_P(EndedHolder, GetsTheVerdictTheFactsProve) {
  const EndedHolderCase& c = GetParam();
  if (c.othersAttach) {
    ASSERT_NE(register_here(), nullptr);
  }
  Gate locked;
  ChildProcess holder([&] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    if (handle == nullptr) {
      return kChildNotRegistered;
    }
    const int result = c.writer ? zrq_shared_memory_interface_writer_lock(handle, "ended-writer")
                                : zrq_shared_memory_interface_reader_lock(handle, "ended-reader");
    if (result != 0) {
      return kChildNotPrepared;
    }
    locked.open();
    if (c.reaped) {
      pause();
    }
    return kChildPassed;  // ends holding the lock; nobody reaps it until the test is done
  });
  ASSERT_TRUE(locked.wait());
  const pid_t holderPid = holder.pid();
  if (c.reaped) {
    kill(holder.pid(), SIGKILL);
    ASSERT_EQ(holder.wait(), 128 + SIGKILL);
  } else {
    ASSERT_TRUE(wait_until([&] { return holder.ended(); }));
  }

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, std::string(c.state) == "stuck" ? 1 : 0);
  EXPECT_NE(text.out.find("  verdict: " + std::string(c.state) + "\n"), std::string::npos)
      << text.out;
  const json region = status_json_unchanged({"1"})["regions"][0];
  const json& finding = finding_about(region, "SEMA_NO_ACCESSING");
  EXPECT_EQ(finding["severity"], c.state);
  EXPECT_EQ(finding["pid"], holderPid);
  const std::string words = finding["text"];
  EXPECT_NE(words.find(c.words), std::string::npos) << words;
  const std::string traced = c.writer ? "writer \"ended-writer\"" : "reader \"ended-reader\"";
  EXPECT_NE(words.find(" The trace shows it at " + traced), std::string::npos) << words;
  EXPECT_EQ(words.find(" To recover: zrqsm recover 1.") != std::string::npos, c.recovery) << words;
}

INSTANTIATE_TEST_SUITE_P(
    Holders, EndedHolder,
    testing::Values(
        // A zombie holds nothing: its parent may itself be blocked on the lock.
        EndedHolderCase{"ZombieWriter", true, false, true, "stuck", "is taken, and pid", true},
        EndedHolderCase{"KilledWriterNobodyAttached", true, true, false, "stuck",
                        "the writer ended holding the write lock", true},
        EndedHolderCase{"KilledReaderNobodyAttached", false, true, false, "stuck",
                        "a reader ended holding its read lock", true},
        // With a process attached, the library's record tells a reader that died inside from a
        // first reader that left while a later one still reads.
        EndedHolderCase{"KilledReaderOthersAttached", false, true, true, "stuck",
                        "That is fine while other readers are inside", true}),
    [](const testing::TestParamInfo<EndedHolderCase>& info) { return info.param.name; });

// A process whose main thread has ended while another of its threads runs is alive: its leader
// shows as a zombie, but the kernel gives back nothing it took with undo until the last thread
// has gone, and the lock it holds is held.
TEST_F(ZrqsmTool, HolderWhoseMainThreadEndedWhileAnotherRunsIsAlive) {
  Gate locked;
  ChildProcess holder([&locked] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    if (handle == nullptr ||
        zrq_shared_memory_interface_writer_lock(handle, "leaderless-writer") != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    std::thread([] { pause(); }).detach();
    locked.open();
    syscall(SYS_exit, 0);  // this thread alone, with nothing unwound
    return kChildFailed;
  });
  ASSERT_TRUE(locked.wait());
  ASSERT_TRUE(wait_until([&] { return state_of(holder.pid()) == 'Z'; }));

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("  verdict: busy\n"), std::string::npos) << text.out;
  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(finding_about(region, "SEMA_NO_ACCESSING")["severity"], "busy") << region.dump(2);
}

// The first reader took the room for both and left; the second still reads.
TEST_F(ZrqsmTool, FirstReaderGoneWhileASecondReadsIsBusyWithoutBlame) {
  Gate firstIn;
  Gate secondIn;
  Gate firstOut;
  ChildProcess first([&] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    if (handle == nullptr ||
        zrq_shared_memory_interface_reader_lock(handle, "reader") != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    firstIn.open();
    secondIn.wait();
    return zrq_shared_memory_interface_reader_unlock(handle, "reader") == ZRQSM_OK ? kChildPassed
                                                                                   : kChildFailed;
  });
  ASSERT_TRUE(firstIn.wait());
  ChildProcess second([&] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    if (handle == nullptr ||
        zrq_shared_memory_interface_reader_lock(handle, "reader") != ZRQSM_OK) {
      return kChildNotPrepared;
    }
    secondIn.open();
    pause();
    return kChildPassed;
  });
  ASSERT_TRUE(secondIn.wait());
  ASSERT_EQ(first.wait(), kChildPassed);

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("  verdict: busy\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("ended holding"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("ipcrm"), std::string::npos) << text.out;
}

// Names come from shared memory, where any local user can write them.
TEST_F(ZrqsmTool, ControlBytesOfANameAreEscapedInTheTextEverywhere) {
  static const char kForged[] = "x\n  verdict: ok\x1b[2J\\";
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle, kForged), ZRQSM_OK);

  const ToolResult text = status({"1"});
  const std::string shownName = R"(x\n  verdict: ok\x1b[2J\\)";
  EXPECT_NE(text.out.find("\n    reader 1 \"" + shownName + "\": SEMA_NO_ACCESSING (depth 2)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(") " + shownName + ":\nlock=1 unlock=0 semas=[ff:ff:01:ff]\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("The trace shows it at reader \"" + shownName + "\"."), std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.out.find("verdict: ok"), text.out.find("x\\n  verdict: ok") + 5) << text.out;

  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["management"]["readers"][0]["caller"], kForged);
  EXPECT_NE(region["dump"].get<std::string>().find(std::string(") ") + kForged + ":\n"),
            std::string::npos);
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(handle, kForged), ZRQSM_OK);
}

// A creator that ended between making the set and setting its values leaves all five at 0.
TEST_F(ZrqsmTool, SetNeverSetUpIsStuckWithItsCreatorAndAge) {
  const int semId = semget(region_key(), 5, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_NE(semId, -1);
  const json fresh = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(fresh["verdict"]["state"], "busy") << fresh["verdict"].dump(2);
  EXPECT_EQ(fresh["semaphoreSet"]["setUp"], false);

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("  verdict: stuck\n    stuck: The semaphore set was never set up: all "
                          "five semaphores are at 0 and no operation has ever completed on it. "
                          "Its creator, uid " +
                          std::to_string(getuid()) + ", made it "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("ipcrm -s " + std::to_string(semId) + "."), std::string::npos)
      << text.out;
  EXPECT_EQ(semaphore_values(semId), (std::array<int, 5>{}));
}

// Objects made with another mode, or by another user, are worth a note; the mode that lets every
// local user in is noted once.
TEST_F(ZrqsmTool, OwnersAndModesAreShownAndAnOtherModeIsNoted) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  semid_ds info{};
  ASSERT_EQ(semctl(handle->semId, 0, IPC_STAT, zrqsm::SemctlArgument{.buf = &info}), 0);
  info.sem_perm.mode = 0600;
  ASSERT_EQ(semctl(handle->semId, 0, IPC_SET, zrqsm::SemctlArgument{.buf = &info}), 0);
  shmid_ds segment{};
  ASSERT_EQ(shmctl(handle->shmId, IPC_STAT, &segment), 0);
  const bool othersMayUseSegment = (segment.shm_perm.mode & 0006) != 0;

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 0);
  const std::string owner = "owner uid " + std::to_string(getuid()) + " gid " +
                            std::to_string(getgid()) + ", made by uid " + std::to_string(getuid());
  EXPECT_NE(text.out.find("  semaphore set: id " + std::to_string(handle->semId) + ", " + owner +
                          ", mode 0600\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("note: The semaphore set has mode 0600, not "), std::string::npos)
      << text.out;
  const std::size_t open = text.out.find("lets every local user in");
  EXPECT_EQ(open != std::string::npos, othersMayUseSegment) << text.out;
  EXPECT_EQ(text.out.find("lets every local user in", open + 1), std::string::npos) << text.out;

  info.sem_perm.mode = segment.shm_perm.mode & 0777;
  ASSERT_EQ(semctl(handle->semId, 0, IPC_SET, zrqsm::SemctlArgument{.buf = &info}), 0);
}

// A segment handed to another user: every peer's objects come from one registration, so set and
// segment of different owners are worth a note, in both outputs.
TEST_F(ZrqsmTool, SetAndSegmentOfDifferentOwnersAreNoted) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  constexpr uid_t kOtherUser = 65534;
  shmid_ds segment{};
  ASSERT_EQ(shmctl(handle->shmId, IPC_STAT, &segment), 0);
  segment.shm_perm.uid = kOtherUser;
  if (shmctl(handle->shmId, IPC_SET, &segment) != 0) {
    GTEST_SKIP() << "uid " << kOtherUser << " cannot own an object here";
  }

  const std::string note = "The semaphore set belongs to uid " + std::to_string(getuid()) +
                           " (made by uid " + std::to_string(getuid()) + "), the segment to uid " +
                           std::to_string(kOtherUser) + " (made by uid " +
                           std::to_string(getuid()) + ")";
  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("    note: " + note), std::string::npos) << text.out;
  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["segment"]["ownership"]["uid"], kOtherUser);
  EXPECT_NE(region["verdict"].dump().find(note), std::string::npos) << region["verdict"].dump(2);
}

// A process that ended holding SEMA_LIB_MGR keeps it for good; the tool reads the region all
// the same and says that it read it without the lock.
TEST_F(ZrqsmTool, RegistrationLockHeldByTheDeadIsReadWithoutItAndSaidSo) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(run_in_child([&] {
              sembuf take{SEMA_LIB_MGR, -1, 0};
              return semop(handle->semId, &take, 1) == 0 ? kChildPassed : kChildFailed;
            }),
            kChildPassed);
  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["segment"]["readUnderRegistrationLock"], false);
  EXPECT_EQ(region["verdict"]["state"], "stuck");
  EXPECT_NE(region["verdict"].dump().find("could not be had for a moment, so the segment was read "
                                          "without it"),
            std::string::npos)
      << region["verdict"].dump(2);
  ASSERT_EQ(semctl(handle->semId, SEMA_LIB_MGR, SETVAL, zrqsm::SemctlArgument{.val = 1}), 0);
}

// Busy lockers on one region and registrations that come and go on another, with the tool
// looking at both over and over: a healthy region is never stuck or broken, and the tool's look
// never keeps a segment alive that an unregistration meant to remove.
TEST_F(ZrqsmTool, StatusBesideBusyLockersNeverBlamesAndNeverKeepsASegment) {
  constexpr std::int32_t kChurned = LIB_SHARED_MEM_IFACE_REGION_2;
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<int> staleSegments{0};
    std::atomic<int> failedCalls{0};
  };
  SharedMapping<Shared> shared;
  ASSERT_NE(register_here(), nullptr);
  constexpr int kLockers = 6;
  std::vector<ChildProcess> lockers;
  lockers.reserve(kLockers);
  for (int i = 0; i < kLockers; ++i) {
    lockers.emplace_back([&, i] {
      const char* name = i % 3 == 0 ? "busy-writer" : "busy-reader";
      while (!shared->stop) {
        const bool writer = i % 3 == 0;
        const int locked = writer ? zrq_shared_memory_interface_writer_lock(handle_, name)
                                  : zrq_shared_memory_interface_reader_lock(handle_, name);
        const int unlocked = writer ? zrq_shared_memory_interface_writer_unlock(handle_, name)
                                    : zrq_shared_memory_interface_reader_unlock(handle_, name);
        if (locked != ZRQSM_OK || unlocked != ZRQSM_OK) {
          ++shared->failedCalls;
        }
      }
      return kChildPassed;
    });
  }
  ChildProcess churn([&] {
    for (std::uint32_t round = 0; !shared->stop; ++round) {
      // A larger size each round fails if the last round's segment is still there.
      LIB_SHARED_MEM_IFACE_HANDLE* handle =
          zrq_shared_memory_interface_register(kChurned, 64 + round % 64);
      if (handle == nullptr || handle->created != 1) {
        ++shared->staleSegments;
      }
      zrq_shared_memory_interface_unregister(handle);
    }
    return kChildPassed;
  });

  for (int run = 0; run < 40; ++run) {
    const ToolResult result = run_tool({"status", "--json", "1", "2"});
    ASSERT_EQ(result.status, 0) << result.out;
    // Held in a variable: a range over a part of a temporary would outlive the temporary.
    const json answer = json::parse(result.out);
    for (const json& region : answer["regions"]) {
      const std::string state = region["verdict"]["state"];
      EXPECT_TRUE(state == "ok" || state == "busy" || state == "absent")
          << region["verdict"].dump(2);
    }
  }
  shared->stop = true;
  for (ChildProcess& locker : lockers) {
    EXPECT_EQ(locker.wait(), kChildPassed);
  }
  EXPECT_EQ(churn.wait(), kChildPassed);
  EXPECT_EQ(shared->staleSegments, 0);
  EXPECT_EQ(shared->failedCalls, 0);
  EXPECT_EQ(find_segment(kChurned), -1);
}

// Lock calls run on registered handles only, whose processes are attached: a lock semaphore
// taken while nothing is attached stays taken, whether or not its taker still runs.
TEST_F(ZrqsmTool, LockSemaphoreTakenWhileNothingIsAttachedIsStuck) {
  ASSERT_EQ(run_in_child([] {
              CapturedLog log;
              return zrq_shared_memory_interface_register(kRegion, 64) != nullptr ? kChildPassed
                                                                                  : kChildFailed;
            }),
            0);
  const int semId = find_semaphore_set();
  ASSERT_TRUE(take_semaphore(semId, SEMA_NO_WAITING));

  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["segment"]["attachments"], 0);
  EXPECT_EQ(region["verdict"]["state"], "stuck") << region["verdict"].dump(2);
  const json& finding = finding_about(region, "SEMA_NO_WAITING");
  EXPECT_EQ(finding["pid"], getpid());
  EXPECT_NE(finding["text"].get<std::string>().find(
                "is taken, but no process is attached to the segment, so no lock call can be "
                "under way"),
            std::string::npos)
      << finding.dump(2);
  ASSERT_TRUE(give_semaphore(semId, SEMA_NO_WAITING));
}

// In another pid namespace the kernel reports the region's processes as pid 0.
TEST_F(ZrqsmTool, HolderInvisibleFromThePidNamespaceIsSaidSo) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(handle, "hidden-writer"), ZRQSM_OK);
  FILE* out = std::tmpfile();
  const int status = run_in_child([&] {
    if (unshare(CLONE_NEWPID) != 0) {
      return kChildCannotRunHere;
    }
    std::vector<std::string> command = tool_command();
    command.insert(command.end(), {"status", "--json", "1"});
    return run_in_child([&] {
      dup2(fileno(out), STDOUT_FILENO);
      exec_command(command);
      return kExecFailed;
    });
  });
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(handle, "hidden-writer"), 0);
  if (status == kChildCannotRunHere) {
    GTEST_SKIP() << "no new pid namespace here";
  }
  ASSERT_EQ(status, 0);  // the tool's own status: it found the region
  const json region = json::parse(contents_of(out))["regions"][0];
  EXPECT_EQ(region["semaphoreSet"]["semaphores"][SEMA_NO_ACCESSING]["last"],
            json({{"pid", nullptr}, {"running", false}, {"state", "not visible"}}));
  EXPECT_EQ(region["verdict"]["state"], "busy");
  EXPECT_NE(finding_about(region, "SEMA_NO_ACCESSING")["text"].get<std::string>().find(
                "a process that this pid namespace cannot see"),
            std::string::npos)
      << region["verdict"].dump(2);
}

TEST_F(ZrqsmTool, BadArgumentsGetOneLineOnStderrAndStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"--frobnicate"},
      {"status", "4"},
      {"status", "20130811"},
      {"status", "--jsn"},
      {"demo", "1", "2"},
      {"demo", "x"},
      {"demo", "--json"},
      {"help", "bogus"},
      {"help", "status", "demo"},
      {"status", "--", "--json"},
      {"--", "status"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string line;
    for (const std::string& arg : args) {
      line += arg + " ";
    }
    SCOPED_TRACE("zrqsm " + line);
    const ToolResult result = run_tool(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("zrqsm: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
  EXPECT_EQ(ipc_object_count(), 0);
}

TEST_F(ZrqsmTool, HelpAndVersionAnswerWithStatus0) {
  // Each command's own help, asked for either way, with its exit statuses.
  for (const std::string command : {"status", "recover", "demo", "help"}) {
    SCOPED_TRACE(command);
    const ToolResult help = run_tool({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: zrqsm " + command + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\nExit status:\n  0  "), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("\n       zrqsm "), std::string::npos) << help.out;
    EXPECT_EQ(run_tool({"help", command}).out, help.out);
  }
  const ToolResult usage = run_tool({"--help"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out.rfind("Usage: zrqsm status [--json] [REGION...]\n       zrqsm recover ", 0),
            0u)
      << usage.out;
  EXPECT_EQ(run_tool({"help"}).out, usage.out);
  // After --, a word is a region even where it looks like an option.
  const json afterEnd = status_json({"--", "2"});
  ASSERT_EQ(afterEnd["regions"].size(), 1u);
  EXPECT_EQ(afterEnd["regions"][0]["region"], 2);
  const ToolResult version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("zrqsm ") + ZRQSM_VERSION + " (key path " +
                             ZRQSM_TEST_KEY_PATH + ", " +
                             std::to_string(sizeof(std::time_t) * CHAR_BIT) + "-bit time_t)\n");
}

// What a library that made its keys from another file leaves: a set of five semaphores and its
// segment under a key no region has now. status warns about them, beside the region it reads,
// and not about a set of another size.
TEST_F(ZrqsmTool, RegionShapedObjectsUnderOtherKeysAreWarnedAbout) {
  constexpr key_t kOtherKey = 0x5a5a0001;
  constexpr std::size_t kSize = sizeof(LIB_SHARED_MEM_IFACE_MANAGMENT) + 64;
  const int set = semget(kOtherKey, 5, IPC_CREAT | 0600);
  const int segment = shmget(kOtherKey, kSize, IPC_CREAT | 0600);
  const int otherSize = semget(kOtherKey + 1, 3, IPC_CREAT | 0600);
  ASSERT_TRUE(set >= 0 && segment >= 0 && otherSize >= 0);
  register_here();

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.out.rfind(region_heading(1, kRegion, "ok"), 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nWarning: region-shaped objects under keys that no region has now;"),
            std::string::npos)
      << text.out;
  char line[128];
  std::snprintf(line, sizeof line,
                "\n  key 0x%08x: semaphore set id %d, segment id %d, %zu bytes\n",
                static_cast<unsigned>(kOtherKey), set, segment, kSize);
  EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("semaphore set id " + std::to_string(otherSize) + ","),
            std::string::npos);

  std::snprintf(line, sizeof line, "0x%08x", static_cast<unsigned>(kOtherKey));
  const json expected =
      json::array({{{"key", line},
                    {"semaphoreSetId", set},
                    {"segment", {{"id", segment}, {"size", kSize}, {"managementFits", true}}}}});
  EXPECT_EQ(status_json_unchanged({"1"})["strayRegions"], expected);
}

TEST_F(ZrqsmTool, DemoSharesTheRegionThenDumpsItAndLeavesNoSegment) {
  const ToolResult demo = run_tool({"demo", "3"});
  EXPECT_EQ(demo.status, 0) << demo.err;
  EXPECT_NE(demo.out.find("Counter: reader=0 writer=0 user=0\n"), std::string::npos) << demo.out;
  for (const char* caller : {"zrqsm-demo-writer:\n", "zrqsm-demo-reader-1:\n",
                             "zrqsm-demo-reader-2:\n", "zrqsm-demo-reader-3:\n"}) {
    EXPECT_NE(demo.out.find(caller), std::string::npos) << caller;
  }
  EXPECT_NE(find_semaphore_set(LIB_SHARED_MEM_IFACE_REGION_3), -1);
  EXPECT_EQ(find_segment(LIB_SHARED_MEM_IFACE_REGION_3), -1);
  EXPECT_EQ(status_json({"3"})["regions"][0]["verdict"]["state"], "ok");
}

}  // namespace
