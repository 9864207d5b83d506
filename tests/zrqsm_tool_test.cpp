// The zrqsm inspector, run as a program against real regions of this test's IPC namespace.
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zrqsm_test;
using nlohmann::json;

// What one run of the tool left behind. `status` holds what wait_child gives: the exit code, or
// 128 plus the signal number for a killed child, so SIGKILL shows as 137.
struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads a temporary file from its start and closes it, so the caller must not use `file`
// afterwards.
std::string contents_of(FILE* file) {
  // The child wrote through a duplicate of this descriptor, and duplicates share one file offset.
  // Without the rewind, reading would begin where the child stopped and find nothing.
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, n);
  }
  std::fclose(file);
  return text;
}

// A cross build runs the tool under the same emulator as the test itself.
std::vector<std::string> tool_command() {
  std::vector<std::string> command;
  std::stringstream emulator(ZRQSM_TOOL_EMULATOR);
  // The emulator command is split at '|', so a word may itself contain spaces. Empty words are
  // dropped: "a||b" gives the two words a and b.
  for (std::string word; std::getline(emulator, word, '|');) {
    if (!word.empty()) {
      command.emplace_back(word);
    }
  }
  command.emplace_back(ZRQSM_TOOL_PATH);
  return command;
}

// Runs the tool to its end and collects both output streams. They go to temporary files instead of
// pipes, so the parent can wait first and read later: a long dump cannot fill a pipe and block the
// child.
ToolResult run_tool(const std::vector<std::string>& args) {
  std::vector<std::string> command = tool_command();
  command.insert(command.end(), args.begin(), args.end());
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // execvp wants a null-terminated array of mutable pointers. These point into the strings of
    // `command`, which must stay unchanged until the call.
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (std::string& word : command) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    execvp(argv[0], argv.data());
    // Reached when execvp fails. _exit skips the exit handlers and stream buffers copied from the
    // test process, and 127 differs from the statuses 0, 1 and 2 that the tests expect of the
    // tool.
    _exit(127);
  }
  ToolResult result;
  result.status = wait_child(pid);
  result.out = contents_of(out);
  result.err = contents_of(err);
  return result;
}

// Unlike status_json_unchanged, this does not compare the IPC objects before and after the call.
// The options go in front, so {"3"} runs as `status --json 3`. Output that is not JSON makes parse
// throw, which fails the test.
json status_json(std::vector<std::string> args) {
  args.insert(args.begin(), {"status", "--json"});
  const ToolResult result = run_tool(args);
  return json::parse(result.out);
}

// Returns the first finding for `semaphore` as a reference into `region`, so `region` must outlive
// it. Without a match the result is a constant null, and looking up a member by name in that
// throws, so a missing finding fails the test.
const json& finding_about(const json& region, const std::string& semaphore) {
  for (const json& finding : region["verdict"]["findings"]) {
    if (finding["semaphore"] == semaphore) {
      return finding;
    }
  }
  static const json none;
  return none;
}

// Builds the exact heading line, with its newline, so a search for it also proves that nothing
// follows the verdict on that line.
std::string region_heading(int number, std::int32_t id, const char* verdict) {
  char text[128];
  std::snprintf(text, sizeof text, "Region %d (%d), key 0x%08x: %s\n", number, id,
                static_cast<unsigned>(region_key(id)), verdict);
  return text;
}

// What the tool must leave as it found: the objects, the semaphore values, the attachments.
struct IpcPicture {
  // The members start at zero, so two pictures of an absent region compare equal. The values and
  // attachments come from the region that the lookups take by default; an object newly made for
  // another one shows in the count.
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
  // The caller must have brought other processes to rest first, since a lock step or an attachment
  // of theirs between the two pictures would be blamed on the tool. run_tool returns after the
  // tool has ended, so an attachment of its own is gone by the second picture.
  const IpcPicture before = picture();
  std::vector<std::string> command{"status"};
  command.insert(command.end(), args.begin(), args.end());
  ToolResult result = run_tool(command);
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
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
    // The 64 user bytes are part of the segment size that the fresh region test expects, so the
    // two must change together. Callers check the result again with ASSERT, as the EXPECT here
    // does not stop the test.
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
  // Three arguments give two regions, because one of the two ids names region 1 again.
  ASSERT_EQ(answer["regions"].size(), 2u);
  EXPECT_EQ(answer["regions"][0]["id"], LIB_SHARED_MEM_IFACE_REGION_1);
  EXPECT_EQ(answer["regions"][1]["id"], LIB_SHARED_MEM_IFACE_REGION_2);
  for (const json& region : answer["regions"]) {
    EXPECT_EQ(region["semaphoreSet"]["exists"], false);
    EXPECT_EQ(region["segment"]["exists"], false);
    EXPECT_EQ(region["verdict"]["state"], "absent");
  }
  EXPECT_EQ(ipc_object_count(), 0);
}

TEST_F(ZrqsmTool, FreshRegionShowsTheLibrarysOwnDumpAndIsOk) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  char* expected = nullptr;
  std::size_t size = 0;
  // The expected dump is written by the library in this process. The buffer and size of a memory
  // stream are dependable after the stream is flushed or closed, hence the fclose before they are
  // read; the buffer then belongs to the caller, who frees it.
  FILE* stream = open_memstream(&expected, &size);
  zrq_shared_memory_interface_write_statistic_and_debuginfos(handle, stream);
  std::fclose(stream);
  const std::string dump(expected, size);
  std::free(expected);

  const ToolResult text = status({"1"});
  EXPECT_EQ(text.status, 0);
  // rfind with position 0 can match at the start and nowhere else, so this checks that the output
  // begins with the heading.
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
  // The one attachment is this test's registration; the inspecting tool does not count itself in.
  EXPECT_EQ(segment["attachments"], 1);
  EXPECT_EQ(segment["creator"], json({{"pid", getpid()}, {"running", true}}));
  EXPECT_EQ(region["management"]["readerCount"], 0);
  EXPECT_EQ(region["management"]["writers"], json::array());
  EXPECT_EQ(region["verdict"]["state"], "ok");
}

TEST_F(ZrqsmTool, ReaderInsideIsBusyAndNamedWithItsPid) {
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(handle, "inspected-reader"), 0);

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
  EXPECT_EQ(room["last"], json({{"pid", getpid()}, {"running", true}}));
  const json& reader = region["management"]["readers"][0];
  EXPECT_EQ(reader["caller"], "inspected-reader");
  // The same trace as numbers: slot 2 holds 1, the number of SEMA_NO_ACCESSING, which the text
  // above prints by name as depth 2. The other slots hold no semaphore.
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
  const pid_t writer = start_child([&] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    if (handle == nullptr ||
        zrq_shared_memory_interface_writer_lock(handle, "doomed-writer") != 0) {
      return 1;
    }
    // Opened once the lock is held, so the parent's kill is sure to hit a writer that is inside.
    // SIGKILL cannot be caught, so neither an unlock nor an unregistration runs.
    locked.open();
    pause();
    return 0;
  });
  ASSERT_TRUE(locked.wait());
  kill(writer, SIGKILL);
  // The wait also reaps the child. Until then a killed process remains as a zombie whose pid still
  // exists, and the test needs a pid that is gone.
  ASSERT_EQ(wait_child(writer), 128 + SIGKILL);
  const pid_t reader = start_child([&] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    return handle != nullptr && zrq_shared_memory_interface_reader_lock(handle, "late-reader") == 0
               ? 0
               : 1;
  });
  // The reader must already be blocked on the room before the tool runs, or the waiter count and
  // the turnstile's holder would depend on timing.
  ASSERT_TRUE(wait_for_waiters(find_semaphore_set(), SEMA_NO_ACCESSING, 1));

  const ToolResult text = status({"1"});
  // Status 1 goes with the stuck verdict; the absent, ok and busy regions in these tests give 0,
  // and bad arguments give 2.
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("  verdict: stuck\n    stuck: SEMA_NO_ACCESSING is taken, and pid " +
                          std::to_string(writer) + " (gone)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("The trace shows it at writer \"doomed-writer\""), std::string::npos)
      << text.out;

  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["verdict"]["state"], "stuck");
  const json& finding = finding_about(region, "SEMA_NO_ACCESSING");
  EXPECT_EQ(finding["severity"], "stuck");
  EXPECT_EQ(finding["pid"], writer);
  const json& semaphores = region["semaphoreSet"]["semaphores"];
  EXPECT_EQ(semaphores[SEMA_NO_ACCESSING]["waiters"], 1);
  // A semaphore records the pid of the last completed operation. The late reader is still waiting
  // for the room, so that one names the dead writer, while the turnstile, which the reader did
  // take, names the reader.
  EXPECT_EQ(semaphores[SEMA_NO_ACCESSING]["last"], json({{"pid", writer}, {"running", false}}));
  EXPECT_EQ(semaphores[SEMA_NO_WAITING]["last"], json({{"pid", reader}, {"running", true}}));
  EXPECT_EQ(finding_about(region, "SEMA_NO_WAITING")["severity"], "busy");
  EXPECT_EQ(region["management"]["writerActive"], 1);
  EXPECT_EQ(region["management"]["writers"][0]["caller"], "doomed-writer");
  EXPECT_EQ(region["segment"]["attachments"], 1);  // the reader; the writer's ended with it

  // Nobody will give the room back, so the blocked reader would never end by itself.
  kill(reader, SIGKILL);
  wait_child(reader);
}

// A reader killed inside the lock leaves the room taken for good. The semaphores alone cannot
// tell it from a first reader that left after a later one came in, so the tool warns and names
// the lock and the pid without calling it stuck.
TEST_F(ZrqsmTool, ReaderKilledInsideTheLockIsNamedWithTheLockItLeftTaken) {
  Gate locked;
  const pid_t reader = start_child([&] {
    LIB_SHARED_MEM_IFACE_HANDLE* handle = zrq_shared_memory_interface_register(kRegion, 64);
    if (handle == nullptr ||
        zrq_shared_memory_interface_reader_lock(handle, "doomed-reader") != 0) {
      return 1;
    }
    locked.open();
    pause();
    return 0;
  });
  ASSERT_TRUE(locked.wait());
  // This registration is made while the reader still lives, and it keeps the region attached after
  // the reader's own attachment ends with its process.
  ASSERT_NE(register_here(), nullptr);
  kill(reader, SIGKILL);
  ASSERT_EQ(wait_child(reader), 128 + SIGKILL);

  const ToolResult text = status({"1"});
  // The verdict is busy, not stuck, so the exit status stays 0 although the holder is gone.
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(
      text.out.find("busy: SEMA_NO_ACCESSING is held for 1 reader; pid " + std::to_string(reader) +
                    " (gone) took it for them. It no longer runs, and it was also the last "
                    "process to count a reader in or out"),
      std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("The trace shows it at reader \"doomed-reader\"."), std::string::npos)
      << text.out;
  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(finding_about(region, "SEMA_NO_ACCESSING")["pid"], reader);
}

// States that no lock step passes through, made by hand in a registered region.
struct DamagedCase {
  const char* name;
  int semaphore;  // set to `value`, or -1
  int value;
  // This count and the writer flag are written straight into the management area after
  // registration, without any lock step to match them.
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
    // The handle is null when registration failed, and then there is nothing to repair. The repair
    // must come before the base TearDown, which unregisters.
    if (handle_ != nullptr) {
      handle_->pManagment->readerCount = 0;
      handle_->pManagment->writerActive = 0;
      // SETALL reads one value for each semaphore of the set, and 1 is the free state that a fresh
      // region shows.
      unsigned short ones[5] = {1, 1, 1, 1, 1};
      semctl(handle_->semId, 0, SETALL, ones);
    }
    ZrqsmTool::TearDown();
  }
};

TEST_P(DamagedRegion, GetsAVerdictThatSaysWhatIsWrong) {
  const DamagedCase& c = GetParam();
  LIB_SHARED_MEM_IFACE_HANDLE* handle = register_here();
  ASSERT_NE(handle, nullptr);
  if (c.semaphore >= 0) {
    ASSERT_EQ(semctl(handle->semId, c.semaphore, SETVAL, c.value), 0);
  }
  handle->pManagment->readerCount = c.readerCount;
  handle->pManagment->writerActive = c.writerActive;

  const json region = status_json_unchanged({"1"})["regions"][0];
  EXPECT_EQ(region["verdict"]["state"], c.state);
  // The words are sought in the serialized verdict, so they must not contain characters that JSON
  // escapes, such as a double quote.
  EXPECT_NE(region["verdict"].dump().find(c.words), std::string::npos) << region["verdict"].dump(2);
}

// Each case breaks one agreement between semaphores and counts. In ReadersInRoomFree, for example,
// the semaphores keep their 1 while readerCount says 2, though a first reader would have taken the
// room down to 0. The case name becomes part of the test name, so it must be unique and made of
// letters and digits.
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
    // The first newline must be the last character, which means exactly one line. Empty text would
    // pass here, since npos equals 0 - 1 in size_t, but it fails the prefix check before.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
  // The refused demo calls must fail before they register, so no set or segment is left.
  EXPECT_EQ(ipc_object_count(), 0);
}

TEST_F(ZrqsmTool, HelpAndVersionAnswerWithStatus0) {
  const ToolResult help = run_tool({"status", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: zrqsm status", 0), 0u) << help.out;
  const ToolResult version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            std::string("zrqsm ") + ZRQSM_VERSION + " (key path " + ZRQSM_TEST_KEY_PATH + ")\n");
}

TEST_F(ZrqsmTool, DemoSharesTheRegionThenDumpsItAndLeavesNoSegment) {
  const ToolResult demo = run_tool({"demo", "3"});
  EXPECT_EQ(demo.status, 0) << demo.err;
  EXPECT_NE(demo.out.find("Counter: reader=0 writer=0 user=0\n"), std::string::npos) << demo.out;
  for (const char* caller : {"zrqsm-demo-writer:\n", "zrqsm-demo-reader-1:\n",
                             "zrqsm-demo-reader-2:\n", "zrqsm-demo-reader-3:\n"}) {
    EXPECT_NE(demo.out.find(caller), std::string::npos) << caller;
  }
  // The semaphore set outlives the last unregistration while the segment goes with it. A region in
  // that state, with its set free and no segment, is reported as ok and not as absent.
  EXPECT_NE(find_semaphore_set(LIB_SHARED_MEM_IFACE_REGION_3), -1);
  EXPECT_EQ(find_segment(LIB_SHARED_MEM_IFACE_REGION_3), -1);
  EXPECT_EQ(status_json({"3"})["regions"][0]["verdict"]["state"], "ok");
}

}  // namespace
