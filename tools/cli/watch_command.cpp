#include "cli/watch_command.hpp"

#include "act/recover_run.hpp"
#include "cli/guarded_recovery.hpp"
#include "output/watch_line.hpp"
#include "sample/process_exit.hpp"
#include "sample/registration_wait.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zrqsm_tool {
namespace {

// Waits without an end while every region has a record to wait on and the kernel tells of each
// death; otherwise the regions are looked at again after these.
constexpr int kNoRecordLookMs = 5000;  // a region without a record: it may be created meanwhile
constexpr int kPollingLookMs = 100;    // a kernel without pidfd_open: /proc is looked at instead
constexpr int kRetryLookMs = 100;      // a process the record shows alive has no pidfd to give
// A recovery stopped part-way, most often by a lock call that passed between the sample and a
// step's re-check, is tried again soon, then less and less often while it keeps stopping.
constexpr int kStoppedFirstLookMs = 25;
constexpr int kStoppedLastLookMs = 1000;
constexpr int kLooksInARow = 10;  // looks at once while each opens new waits

using Clock = std::chrono::system_clock;
// A pid and its start time as the record has it (0 for a semaphore's last taker).
using ProcessKey = std::pair<pid_t, std::uint64_t>;

std::string error_text() { return std::strerror(errno); }

// What a look said, so that each state is said once and not at every wake.
std::string state_of(const GuardedRecovery& g) {
  const RegionRecovery& r = g.recovery;
  if (!g.guardError.empty()) {
    return "guard: " + g.guardError;
  }
  std::string state = outcome_name(r.plan.outcome);
  for (const Remark& refusal : r.plan.refusals) {
    state += "\n" + refusal.text;
  }
  return state + "\n" + r.run.failure;
}

struct WatchedRegion {
  explicit WatchedRegion(const Region& r) : region(r) {}
  Region region;
  std::string said;  // the refusal or failure last said
  std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);
  int waitingSemId = -1;  // the record set the registration wait is on
  bool withoutRecord = true;
  int stoppedLookMs = 0;  // 0 while the last recovery did not stop
};

class Watch {
 public:
  explicit Watch(const Arguments& arguments) : json_(arguments.json) {
    for (const Region& region : arguments.regions) {
      regions_.emplace_back(region);
    }
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  Watch(Watch&&) = delete;
  Watch& operator=(Watch&&) = delete;
  ~Watch() {
    for (const auto& [key, fd] : pidfds_) {
      close(fd);
    }
    for (const int fd : {epollFd_, signalFd_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    // wakeFd_ stays open: detached waits may still write to it until the process ends.
  }

  int run() {
    if (!set_up()) {
      return kExitAttention;
    }
    if (!can_watch_any()) {
      return kExitAttention;
    }
    look_at_all();
    announce();
    for (;;) {
      epoll_event events[16];
      const int count = epoll_wait(epollFd_, events, 16, timeout_ms());
      if (count == -1 && errno != EINTR) {
        std::fprintf(stderr, "zrqsm: epoll_wait: %s\n", error_text().c_str());
        return kExitAttention;
      }
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == signalFd_) {
          signalfd_siginfo info{};
          if (read(signalFd_, &info, sizeof info) == sizeof info && info.ssi_signo != SIGHUP) {
            return kExitFine;
          }
          forget_what_was_said();
        } else if (fd == wakeFd_) {
          // Only drains the counter: a read that finds it drained already (EAGAIN) changes
          // nothing, since every look below reads the regions afresh.
          std::uint64_t wakes = 0;
          [[maybe_unused]] const ssize_t drained = read(wakeFd_, &wakes, sizeof wakes);
        } else {
          forget_process(fd);
        }
      }
      look_at_all();
    }
  }

 private:
  bool set_up() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      sigaddset(&signals, signal);
    }
    // Blocked before any thread starts, so that every thread has them blocked and only the
    // signalfd takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (signalFd_ < 0 || wakeFd_ < 0 || epollFd_ < 0 || !add(signalFd_) || !add(wakeFd_)) {
      std::fprintf(stderr, "zrqsm: cannot watch at all: %s\n", error_text().c_str());
      return false;
    }
    const int own = open_process_exit(getpid());
    polling_ = own < 0 && errno == ENOSYS;
    if (own >= 0) {
      close(own);
    }
    return true;
  }

  [[nodiscard]] bool add(int fd) const {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // A region can be watched when it can be read and, where it has a record, its guard taken:
  // without that, no recovery could ever act.
  [[nodiscard]] bool can_watch_any() const {
    std::vector<std::string> reasons;
    for (const WatchedRegion& w : regions_) {
      const RegionState sample = read_region(w.region);
      if (!sample.errors.empty()) {
        reasons.push_back("zrqsm: cannot watch region " + std::to_string(w.region.number) + ": " +
                          sample.errors.front());
        continue;
      }
      // recover's own words, which name the region.
      const std::string guardError = sample.record && sample.record->trusted()
                                         ? RecoveryGuard(w.region).error()
                                         : std::string();
      if (guardError.empty()) {
        return true;
      }
      reasons.push_back("zrqsm: " + guardError);
    }
    for (const std::string& reason : reasons) {
      std::fprintf(stderr, "%s\n", reason.c_str());
    }
    return false;
  }

  void announce() const {
    std::string names;
    for (const WatchedRegion& w : regions_) {
      names += (names.empty() ? "" : ", ") + std::to_string(w.region.number);
    }
    std::fprintf(
        stderr, "zrqsm: watching region%s %s%s\n", regions_.size() > 1 ? "s" : "", names.c_str(),
        polling_ ? "; this kernel has no pidfd_open, so /proc is looked at every 100 ms" : "");
  }

  // Looks at every region and recovers what dead processes hold; again while a look opened a
  // wait that the look before it could not have been seen by (a new pidfd, a new registration
  // wait): what changed before the wait began is seen by the look after it.
  void look_at_all() {
    retry_ = false;
    for (int round = 0; round < kLooksInARow; ++round) {
      std::set<ProcessKey> alive;
      bool again = false;
      for (WatchedRegion& w : regions_) {
        again = look(w, alive) || again;
      }
      again = watch_processes(alive) || again;
      if (!again) {
        return;
      }
    }
  }

  // One look at a region. The sample is taken without the guard, so that a look does not wake
  // the registration wait; only when it shows something to recover is the guard taken, and the
  // recovery samples and decides again under it.
  bool look(WatchedRegion& w, std::set<ProcessKey>& alive) {
    RegionState sample = read_region(w.region);
    GuardedRecovery g{{}, {w.region, plan_recovery(sample), {}, false}};
    bool again = false;
    if (g.recovery.plan.outcome == Outcome::recover) {
      g = recover_region(w.region, false);
      sample = read_region(w.region);
      again = g.guardError.empty() && g.recovery.run.failure.empty();
    }
    say(w, g);
    // The last taker of each semaphore at 0 may hold it, registered on the record or not (a
    // forked child locking through its parent's handle, a peer of another implementation).
    if (sample.set) {
      for (const SemaphoreState& s : sample.set->semaphores) {
        if (s.value == 0 && s.last.pid > 0 && s.last.state != ProcessState::dead) {
          alive.insert({s.last.pid, 0});
        }
      }
    }
    w.withoutRecord = !sample.record || !sample.record->trusted();
    if (!w.withoutRecord) {
      for (const RecordSlot& slot : sample.record->slots) {
        if (slot.alive && slot.pid > 0) {
          alive.insert({slot.pid, slot.startTicks});
        }
      }
      if (!w.waiting->load() || w.waitingSemId != sample.record->semId) {
        w.waiting = std::make_shared<std::atomic<bool>>(false);
        w.waitingSemId = sample.record->semId;
        wait_for_registrations(w.waitingSemId, wakeFd_, w.waiting);
        again = true;
      }
    }
    return again;
  }

  // Recoveries are said every time; a refusal, a failure or a guard that cannot be had once
  // for as long as it stays the same.
  void say(WatchedRegion& w, const GuardedRecovery& g) const {
    const RegionRecovery& r = g.recovery;
    const bool recovered =
        g.guardError.empty() && r.plan.outcome == Outcome::recover && r.run.failure.empty();
    const bool worth_saying = !g.guardError.empty() || failed(r);
    const bool stopped = g.guardError.empty() && !r.run.failure.empty();
    w.stoppedLookMs = !stopped               ? 0
                      : w.stoppedLookMs == 0 ? kStoppedFirstLookMs
                                             : std::min(2 * w.stoppedLookMs, kStoppedLastLookMs);
    if (!recovered && !worth_saying) {
      w.said.clear();
      return;
    }
    const std::string state = recovered ? std::string() : state_of(g);
    if (!recovered && state == w.said) {
      return;
    }
    w.said = state;
    if (!g.guardError.empty()) {
      std::fprintf(stderr, "zrqsm: %s\n", g.guardError.c_str());
    } else if (json_) {
      print_line(watch_json(r, Clock::now()));
    } else {
      write_recovery_text(stdout, r);
      std::fflush(stdout);
    }
  }

  // Holds a pidfd for each process some record shows alive, and for no other. True when a new
  // one was opened: the process may have ended between the look and the open.
  bool watch_processes(const std::set<ProcessKey>& alive) {
    for (auto it = pidfds_.begin(); it != pidfds_.end();) {
      if (alive.contains(it->first)) {
        ++it;
      } else {
        close(it->second);
        it = pidfds_.erase(it);
      }
    }
    if (polling_) {
      return false;
    }
    bool opened = false;
    for (const ProcessKey& key : alive) {
      if (pidfds_.contains(key)) {
        continue;
      }
      const int fd = open_process_exit(key.first);
      if (fd < 0 || !add(fd)) {
        // Gone already (its undo not yet applied), or not of this pid namespace: looked at
        // again shortly.
        if (fd >= 0) {
          close(fd);
        }
        retry_ = true;
        continue;
      }
      pidfds_.emplace(key, fd);
      opened = true;
    }
    return opened;
  }

  // A pidfd that became readable: its process has ended. The look that follows recovers what
  // it held; closed here, so that a readable pidfd never wakes the loop twice.
  void forget_process(int fd) {
    for (auto it = pidfds_.begin(); it != pidfds_.end(); ++it) {
      if (it->second == fd) {
        close(fd);
        pidfds_.erase(it);
        return;
      }
    }
  }

  void forget_what_was_said() {
    for (WatchedRegion& w : regions_) {
      w.said.clear();
    }
  }

  [[nodiscard]] int timeout_ms() const {
    int timeout = -1;
    const auto sooner = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (polling_) {
      sooner(kPollingLookMs);
    }
    if (retry_) {
      sooner(kRetryLookMs);
    }
    for (const WatchedRegion& w : regions_) {
      if (w.withoutRecord || !w.waiting->load()) {
        sooner(kNoRecordLookMs);
      }
      if (w.stoppedLookMs != 0) {
        sooner(w.stoppedLookMs);
      }
    }
    return timeout;
  }

  bool json_;
  std::vector<WatchedRegion> regions_;
  std::map<ProcessKey, int> pidfds_;
  int epollFd_ = -1;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  bool polling_ = false;
  bool retry_ = false;
};

}  // namespace

int run_watch(const Arguments& arguments) { return Watch(arguments).run(); }

}  // namespace zrqsm_tool
