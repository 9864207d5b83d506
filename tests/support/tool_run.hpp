// Runs the zrqsm tool of this build as the test programs see it: its exit status and what it
// wrote. The including program defines ZRQSM_TOOL_PATH and ZRQSM_TOOL_EMULATOR (the emulator's
// words, joined by '|'; empty for a native build).
#pragma once

#include "test_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace zrqsm_test {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Everything in `file` from its start; the file is closed.
inline std::string contents_of(FILE* file) {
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
inline std::vector<std::string> tool_command() {
  std::vector<std::string> command;
  std::stringstream emulator(ZRQSM_TOOL_EMULATOR);
  for (std::string word; std::getline(emulator, word, '|');) {
    if (!word.empty()) {
      command.emplace_back(word);
    }
  }
  command.emplace_back(ZRQSM_TOOL_PATH);
  return command;
}

// With ZRQSM_JSON_ANSWERS naming a folder, every JSON answer of the tool is also kept there, one
// file per answer named after its command, for tests/checks/json_schema_check to hold against the
// schemas: the tests bring regions into every state an answer can describe.
inline void keep_json_answer(const std::vector<std::string>& args, const std::string& out) {
  const char* folder = std::getenv("ZRQSM_JSON_ANSWERS");
  if (folder == nullptr || out.empty() ||
      std::find(args.begin(), args.end(), "--json") == args.end()) {
    return;
  }
  static int answers = 0;
  const std::string path = std::string(folder) + "/" + args.front() + "-" +
                           std::to_string(getpid()) + "-" + std::to_string(++answers) + ".json";
  if (FILE* file = std::fopen(path.c_str(), "w")) {
    std::fputs(out.c_str(), file);
    std::fclose(file);
  }
}

// Runs `command` (looked up on PATH) and waits for it. `asUser` not 0: it runs under that user
// and group id, as a user without the test's rights would run it.
inline ToolResult run_command(const std::vector<std::string>& command, uid_t asUser = 0) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    if (asUser != 0 && (setgid(asUser) != 0 || setuid(asUser) != 0)) {
      _exit(kChildCannotRunHere);
    }
    exec_command(command);
    _exit(kExecFailed);
  }
  ToolResult result;
  result.status = wait_child(pid);
  result.out = contents_of(out);
  result.err = contents_of(err);
  return result;
}

inline ToolResult run_tool(const std::vector<std::string>& args, uid_t asUser = 0) {
  std::vector<std::string> command = tool_command();
  command.insert(command.end(), args.begin(), args.end());
  ToolResult result = run_command(command, asUser);
  keep_json_answer(args, result.out);
  return result;
}

}  // namespace zrqsm_test
