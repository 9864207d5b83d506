#include "cli/top_command.hpp"

#include "judge/profile_summary.hpp"
#include "output/top_view.hpp"
#include "sample/profile_sample.hpp"
#include "sample/region_sample.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

namespace zrqsm_tool {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void stop(int /*signal*/) { g_stop = 1; }

// Keys reach the tool one at a time and are not echoed, while the view runs; the terminal's own
// settings come back when it ends, also after Ctrl-C (the handler only ends the loop).
class KeysOneByOne {
 public:
  KeysOneByOne() {
    if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      set_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  ~KeysOneByOne() {
    if (set_) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
  }
  KeysOneByOne(const KeysOneByOne&) = delete;
  KeysOneByOne& operator=(const KeysOneByOne&) = delete;
  KeysOneByOne(KeysOneByOne&&) = delete;
  KeysOneByOne& operator=(KeysOneByOne&&) = delete;

 private:
  termios saved_{};
  bool set_ = false;
};

double seconds_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Waits up to a second for a key: false once q is pressed, the input ends or a signal came.
bool go_on_after_a_second() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 1000) <= 0) {
    return g_stop == 0;
  }
  char key = 0;
  return read(STDIN_FILENO, &key, 1) == 1 && key != 'q' && key != 'Q' && g_stop == 0;
}

}  // namespace

int run_top(const Arguments& arguments) {
  const Region region = arguments.regions.front();
  const KeysOneByOne keys;
  std::vector<CallerProfile> before;
  double then = seconds_now();
  do {
    const RegionState state = read_region(region);
    const ProfileState profile = read_profile(region);
    const double now = seconds_now();
    TopFrame frame{&state, &profile, caller_profiles(profile.rows), {}};
    frame.rates = lock_rates(frame.callers, before, now - then);
    // Home, clear the screen, then the frame.
    std::printf("\x1b[H\x1b[2J%s", top_screen(frame).c_str());
    std::fflush(stdout);
    before = frame.callers;
    then = now;
  } while (go_on_after_a_second());
  std::printf("\n");
  return kExitFine;
}

}  // namespace zrqsm_tool
