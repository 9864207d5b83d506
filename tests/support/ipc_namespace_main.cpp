// Every test program runs in an IPC namespace of its own: its semaphore sets and segments are
// invisible to the host and to other test programs, so tests run in parallel and a region in use
// on the machine is never touched.
//
// Each test case also needs a process of its own: the library keeps process-wide state (the
// registration count, the error stream) that no test can reset, and a case may leave a region
// wedged by a killed holder. ctest runs every case as its own process; a program started without
// arguments, or with a filter that is a pattern (one that may match several cases), does the same
// by running itself once per case.
#include "ipc_namespace.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// ZRQSM_TEST_LEAVE_OUT: words separated by ':'; a case whose full name holds one of them is left
// out of a plain run and named as such. The ARM guests leave out the sweeps that stop a process at
// every instruction, which full-system emulation makes take hours.
bool left_out(const std::string& name) {
  const char* words = std::getenv("ZRQSM_TEST_LEAVE_OUT");
  if (words == nullptr) {
    return false;
  }
  std::stringstream list(words);
  for (std::string word; std::getline(list, word, ':');) {
    if (!word.empty() && name.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> all_test_names() {
  std::vector<std::string> names;
  const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
  for (int i = 0; i < tests.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *tests.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      names.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
  }
  return names;
}

// Runs this program again with the given gtest flags, its standard output to `output` (-1: this
// program's own); whether it ended with status 0.
bool run_self(const char* program, const std::vector<std::string>& flags, int output = -1) {
  std::vector<char*> words{const_cast<char*>(program)};
  for (const std::string& flag : flags) {
    words.push_back(const_cast<char*>(flag.c_str()));
  }
  words.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (output >= 0) {
      dup2(output, STDOUT_FILENO);
      close(output);
    }
    execvp(program, words.data());
    _exit(zrqsm_test::kExecFailed);
  }
  if (output >= 0) {
    close(output);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool run_as_own_process(const char* program, const std::string& name) {
  return run_self(program, {"--gtest_filter=" + name});
}

// The cases a filter matches, as the program itself lists them (gtest matches its filter only
// inside a run): a suite's line ends with '.', each of its cases follows indented. The listing
// goes to a file, which it cannot fill as it could a pipe nobody reads yet.
std::optional<std::vector<std::string>> matching_test_names(const char* program,
                                                            const std::string& filter) {
  FILE* listing = std::tmpfile();
  if (listing == nullptr) {
    return std::nullopt;
  }
  const bool listed =
      run_self(program, {"--gtest_list_tests", "--gtest_filter=" + filter}, dup(fileno(listing)));
  std::rewind(listing);
  std::vector<std::string> names;
  std::string suite;
  char line[4096];
  while (listed && std::fgets(line, sizeof line, listing) != nullptr) {
    std::string text(line);
    text.erase(text.find_last_not_of('\n') + 1);
    if (text.rfind("  ", 0) == 0) {
      names.push_back(suite + text.substr(2, text.find(' ', 2) - 2));
    } else if (!text.empty() && text.back() == '.') {
      suite = text;
    }
  }
  std::fclose(listing);
  return listed ? std::optional(std::move(names)) : std::nullopt;
}

// A filter as a developer types it: a pattern or a list, not one case's exact name.
bool filter_is_pattern(const std::string& filter) {
  return filter.find_first_of("*?:-") != std::string::npos;
}

int run_each_case_as_own_process(const char* program, const std::vector<std::string>& names) {
  int passed = 0;
  std::vector<std::string> failed;
  for (const std::string& name : names) {
    if (left_out(name)) {
      std::printf("left out: %s\n", name.c_str());
      continue;
    }
    if (run_as_own_process(program, name)) {
      ++passed;
    } else {
      failed.push_back(name);
    }
  }
  for (const std::string& name : failed) {
    std::printf("FAILED: %s\n", name.c_str());
  }
  std::printf("%d passed, %zu failed\n", passed, failed.size());
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool plainRun = argc == 1;
  testing::InitGoogleTest(&argc, argv);
  if (plainRun) {
    return run_each_case_as_own_process(argv[0], all_test_names());
  }
  const std::string filter = GTEST_FLAG_GET(filter);
  if (!GTEST_FLAG_GET(list_tests) && filter_is_pattern(filter)) {
    const std::optional<std::vector<std::string>> names = matching_test_names(argv[0], filter);
    if (!names) {
      std::fprintf(stderr, "FATAL: could not list the cases that %s matches\n", filter.c_str());
      return 1;
    }
    return run_each_case_as_own_process(argv[0], *names);
  }
  if (!zrqsm_test::enter_private_ipc_namespace()) {
    std::fprintf(stderr,
                 "FATAL: no private IPC namespace (unshare CLONE_NEWIPC, also with a user "
                 "namespace, was refused); the tests will not touch the host's IPC objects.\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
