// zrqsm top in a real terminal: started in a tmux session of its own, its screen read back, and
// quit with q.
#include "lock_scenario.hpp"
#include "test_support.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace zrqsm_test;

namespace {

// A caller's line, or what stands for the callers in a library built without the lock profile.
#ifdef ZRQSM_PROFILE
constexpr const char* kReaderLine = "  top-reader reader";
constexpr const char* kWriterLine = "  top-writer writer";
#else
// Both constants hold the same text here, so on the later screen only the "holding:" line tells
// the writer's turn from the reader's.
constexpr const char* kReaderLine = "no lock profile";
constexpr const char* kWriterLine = "no lock profile";
#endif

// Owns a tmux server on a socket named after this process's pid, so a parallel run has its own
// server and kill-server ends no other sessions.
class TmuxSession {
 public:
  TmuxSession() : socket_("zrqsm-top-test-" + std::to_string(getpid())) {}
  // Runs on an early return from a failed ASSERT too. The status is dropped because the server may
  // already be gone once its session has ended.
  ~TmuxSession() { static_cast<void>(tmux({"kill-server"})); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;
  TmuxSession(TmuxSession&&) = delete;
  TmuxSession& operator=(TmuxSession&&) = delete;

  // Takes the words by value to put the socket in front: {"has-session", "-t", "top"} runs as tmux
  // -L <socket> has-session -t top.
  [[nodiscard]] ToolResult tmux(std::vector<std::string> words) const {
    words.insert(words.begin(), {"tmux", "-L", socket_});
    return run_command(words);
  }

  // Polls the screen until it holds every one of `texts`; the last screen read.
  [[nodiscard]] std::string screen_with(const std::vector<std::string>& texts) const {
    std::string screen;
    // 200 tries with 100 ms between them give about 20 seconds, plus the time tmux takes. Running
    // out is not reported, so callers must search the returned screen again.
    for (int i = 0; i < 200; ++i) {
      screen = tmux({"capture-pane", "-p", "-t", "top"}).out;
      bool all = true;
      for (const std::string& text : texts) {
        all = all && screen.find(text) != std::string::npos;
      }
      if (all) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }

  // The session lasts as long as the one command it was started with, so has-session failing means
  // that command has exited.
  [[nodiscard]] bool ends() const {
    for (int i = 0; i < 200; ++i) {
      if (tmux({"has-session", "-t", "top"}).status != 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string socket_;
};

TEST(ZrqsmTop, ShowsTheRegionInATerminalAndQuitsOnQ) {
  if (run_command({"tmux", "-V"}).status != 0) {
    GTEST_SKIP() << "tmux is not installed";
  }
  // Declared before the session, so it is destroyed after it: the tmux server is killed while the
  // region is still registered.
  Registration region;
  ASSERT_NE(region.handle(), nullptr);
  ASSERT_EQ(zrq_shared_memory_interface_reader_lock(region.handle(), "top-reader"), ZRQSM_OK);

  std::string command;
  for (const std::string& word : tool_command()) {
    command += word + " ";
  }
  const TmuxSession session;
  // 200 columns keep long lines from wrapping, which would split the texts searched for below.
  ASSERT_EQ(
      session.tmux({"new-session", "-d", "-s", "top", "-x", "200", "-y", "40", command + "top 1"})
          .status,
      0);
  const std::string screen = session.screen_with({"zrqsm top: region 1", kReaderLine});
  EXPECT_NE(screen.find("zrqsm top: region 1 (20130810), redrawn each second; q quits"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("holding: 1 readers, no writer; waiting: SEMA_NO_WAITING 0"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find(kReaderLine), std::string::npos) << screen;
  // The newlines at both ends make this match a whole line, so a second holder or a higher count
  // would fail it.
  EXPECT_NE(screen.find("\n  held by: pid " + std::to_string(getpid()) + " 1 read lock\n"),
            std::string::npos)
      << screen;

  // A later screen shows what happened since: the writer that holds the lock now.
  ASSERT_EQ(zrq_shared_memory_interface_reader_unlock(region.handle(), "top-reader"), ZRQSM_OK);
  // The read lock has to be released first, or this call would wait for its own thread's reader.
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(region.handle(), "top-writer"), ZRQSM_OK);
  const std::string later = session.screen_with({"holding: 0 readers, a writer", kWriterLine});
  EXPECT_NE(later.find("holding: 0 readers, a writer"), std::string::npos) << later;
  EXPECT_NE(later.find(kWriterLine), std::string::npos) << later;
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(region.handle(), "top-writer"), ZRQSM_OK);

  ASSERT_EQ(session.tmux({"send-keys", "-t", "top", "q"}).status, 0);
  EXPECT_TRUE(session.ends()) << "q quits";
}

}  // namespace
