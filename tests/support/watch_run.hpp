// Runs `zrqsm watch --json 1` of this build beside a test's processes, for as long as the test
// needs it, and reads what it printed as it goes. The including program defines ZRQSM_TOOL_PATH
// and ZRQSM_TOOL_EMULATOR, as for tool_run.hpp.
#pragma once

#include "lock_scenario.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zrqsm_test {

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `zrqsm watch --json 1`, running for the life of the object (or until stop()), its output kept
// in files that the test reads as it goes.
class WatchRun {
 public:
  WatchRun()
      : out_(std::tmpfile()),
        err_(std::tmpfile()),
        pid_(start(out_, err_)),
        started_(
            wait_until([this] { return err().find("zrqsm: watching") != std::string::npos; })) {}
  ~WatchRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_child(pid_);
    }
    std::fclose(out_);
    std::fclose(err_);
  }
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;
  WatchRun(WatchRun&&) = delete;
  WatchRun& operator=(WatchRun&&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string out() const { return file_text(path_of(out_)); }
  [[nodiscard]] std::string err() const { return file_text(path_of(err_)); }

  // The JSON lines so far whose "result" is `result`.
  [[nodiscard]] std::vector<nlohmann::json> results(const std::string& result) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(path_of(out_));
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(object.is_discarded()) << line;
      if (!object.is_discarded() && object["result"] == result) {
        found.push_back(object);
      }
    }
    return found;
  }

  // Its exit status after `signal`.
  int stop(int signal) {
    kill(pid_, signal);
    const int status = wait_child(pid_);
    pid_ = -1;
    return status;
  }

  // Voluntary and involuntary context switches of all its threads.
  [[nodiscard]] long context_switches() const {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          total += std::stol(line.substr(line.find(':') + 1));
        }
      }
    }
    return total;
  }

 private:
  static std::string path_of(FILE* file) { return "/proc/self/fd/" + std::to_string(fileno(file)); }

  static pid_t start(FILE* out, FILE* err) {
    std::vector<std::string> command = tool_command();
    command.insert(command.end(), {"watch", "--json", "1"});
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fileno(out), STDOUT_FILENO);
      dup2(fileno(err), STDERR_FILENO);
      exec_command(command);
      _exit(kExecFailed);
    }
    return pid;
  }

  FILE* out_;
  FILE* err_;
  pid_t pid_;
  bool started_;
};

}  // namespace zrqsm_test
