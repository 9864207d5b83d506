// zrqsm profile on a live region: a writer of its own process holding for known times shows in
// the JSON and in zrqsm status's top holders, as text and as JSON; --reset sets the numbers back
// to 0; a row left torn is marked and a table that is not the library's is named, never trusted.
#include "ipc/profile_layout.hpp"
#include "lock_scenario.hpp"
#include "test_support.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

using namespace zrqsm_test;
using nlohmann::json;
namespace profile = zrqsm::profile;

namespace {

// 20 ms for each hold. A sleep may last longer but not shorter, so the tests compare the measured
// times only with lower bounds.
constexpr std::uint64_t kHoldNs = 20'000'000;
constexpr int kHolds = 2;

struct Answer {
  int status;
  json region;
};

// The options go between the command and the region number: {"--reset"} runs `profile --json
// --reset 1`. Only region 1 is asked for, so its answer is the first in the list.
Answer profile_json(std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"profile", "--json"});
  args.emplace_back("1");
  const ToolResult result = run_tool(args);
  const json answer = json::parse(result.out);
  EXPECT_EQ(answer["format"], 1);
  return {result.status, answer["regions"][0]};
}

json status_top_holders() {
  return json::parse(run_tool({"status", "--json", "1"}).out)["regions"][0]["topHolders"];
}

// The profile's segment, attached for writing, as a process that plants values would.
profile::Table* attach_profile() {
  // Without IPC_CREAT and with size 0 this only finds a segment that exists; it makes none, so a
  // missing profile shows as a null result.
  const int shmId = shmget(region_key(profile::key_project(kRegion)), 0, 0);
  void* base = shmId == -1 ? nullptr : shmat(shmId, nullptr, 0);
  // shmat reports failure as -1 and not as null, so both values are turned into nullptr for the
  // caller's one check.
  const bool attached = base != nullptr && reinterpret_cast<std::intptr_t>(base) != -1;
  return attached ? static_cast<profile::Table*>(base) : nullptr;
}

// Every test starts from the same numbers: one caller, "holder", with two finished write holds
// left by a process that has since unregistered.
class ZrqsmProfile : public testing::Test {
 protected:
  void SetUp() override {
#ifndef ZRQSM_PROFILE
    GTEST_SKIP() << "the library is built without the lock profile";
#endif
    // The parent's registration exists before the child runs and outlasts it, so the region does
    // not lose its last user when the child unregisters.
    ASSERT_NE(region_.handle(), nullptr);
    const int child = run_in_child([] {
      LIB_SHARED_MEM_IFACE_HANDLE* own = zrq_shared_memory_interface_register(kRegion, 4096);
      if (own == nullptr) {
        return kChildNotRegistered;
      }
      for (int i = 0; i < kHolds; ++i) {
        if (zrq_shared_memory_interface_writer_lock(own, "holder") != ZRQSM_OK) {
          return kChildFailed;
        }
        usleep(kHoldNs / 1000);
        zrq_shared_memory_interface_writer_unlock(own, "holder");
      }
      zrq_shared_memory_interface_unregister(own);
      return kChildPassed;
    });
    ASSERT_EQ(child, kChildPassed);
  }
  Registration region_;
};

TEST_F(ZrqsmProfile, ShowsKnownHoldsInJsonAndStatusAndResetsThem) {
  const Answer shown = profile_json();
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.region["region"], 1);
  EXPECT_EQ(shown.region["id"], kRegion);
  EXPECT_EQ(shown.region["profile"], "found");
  // Stops the test here if the list has another size, as the next line takes its first entry.
  ASSERT_EQ(shown.region["callers"].size(), 1U) << shown.region.dump(2);
  const json& holder = shown.region["callers"][0];
  EXPECT_EQ(holder["name"], "holder");
  EXPECT_EQ(holder["role"], "writer");
  EXPECT_EQ(holder["locks"], kHolds);
  EXPECT_EQ(holder["refused"], 0);
  EXPECT_EQ(holder["timed_out"], 0);
  EXPECT_EQ(holder["torn"], false);
  // A lock taken without any contention still counts as a wait, so waits match locks.
  EXPECT_EQ(holder["wait"]["count"], kHolds);
  const json& hold = holder["hold"];
  EXPECT_EQ(hold["count"], kHolds);
  EXPECT_GE(hold["total_ns"].get<std::uint64_t>(), kHolds * kHoldNs);
  EXPECT_GE(hold["max_ns"].get<std::uint64_t>(), kHoldNs);
  // A percentile is rounded up within its bucket: 20'000'000 ns lies in [16'777'216, 33'554'431],
  // and the answer is that top or the max, neither of which is below the hold time.
  EXPECT_GE(hold["p50_ns"].get<std::uint64_t>(), kHoldNs);
  EXPECT_LE(hold["p50_ns"].get<std::uint64_t>(), hold["p99_ns"].get<std::uint64_t>());
  EXPECT_LE(hold["p99_ns"].get<std::uint64_t>(), hold["max_ns"].get<std::uint64_t>());

  const ToolResult status = run_tool({"status", "1"});
  EXPECT_NE(status.out.find("\n  top holders: holder (writer): 2 holds, "), std::string::npos)
      << status.out;
  EXPECT_EQ(status_top_holders(), shown.region["callers"])
      << "the same caller, as profile shows it";

  // The answer to a reset is the last view of the old numbers, so it has to be compared with the
  // earlier one; the next call shows the effect.
  const Answer reset = profile_json({"--reset"});
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(reset.region["reset"], "done");
  EXPECT_EQ(reset.region["callers"], shown.region["callers"]) << "shown as it was, then reset";
  const Answer after = profile_json();
  // The row still exists but has nothing counted, so it is left out like an idle caller.
  EXPECT_EQ(after.region["callers"], json::array());
  EXPECT_EQ(after.region["resets"], 1);
  EXPECT_EQ(run_tool({"status", "1"}).out.find("top holders"), std::string::npos);
  EXPECT_EQ(status_top_holders(), json::array());

  // The row stays the caller's: its next lock counts in it again.
  ASSERT_EQ(zrq_shared_memory_interface_writer_lock(region_.handle(), "holder"), ZRQSM_OK);
  ASSERT_EQ(zrq_shared_memory_interface_writer_unlock(region_.handle(), "holder"), ZRQSM_OK);
  // 1 and not 3: the two earlier locks are gone from the row.
  EXPECT_EQ(profile_json().region["callers"][0]["locks"], 1);
}

// The two kinds of damage differ in outcome: numbers that disagree are shown with a mark and exit
// status 0, while a wrong header hides all callers and gives status 1.
TEST_F(ZrqsmProfile, ATornRowIsMarkedAndAForeignTableNamed) {
  profile::Table* table = attach_profile();
  ASSERT_NE(table, nullptr);
  // The count goes from 2 to 5 while the buckets still add up to 2. Row 0 is the only one in use,
  // so it belongs to "holder".
  table->rows[0].hold.count += 3;  // counted, but the buckets never written
  const Answer torn = profile_json();
  EXPECT_EQ(torn.status, 0);
  EXPECT_EQ(torn.region["callers"][0]["torn"], true);
  EXPECT_EQ(torn.region["callers"][0]["hold"]["count"], kHolds + 3) << "shown as read";
  EXPECT_NE(run_tool({"profile", "1"}).out.find("\n  holder (torn) writer "), std::string::npos);

  // From here on the header no longer fits the library's layout. The reset asked for next must
  // therefore report the table instead of acting on it.
  table->header.rowCount = 1'000'000;
  const Answer foreign = profile_json({"--reset"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.region["profile"],
            "the segment under the lock profile's key is not one: its header is not the "
            "library's");
  EXPECT_EQ(foreign.region["callers"], json::array());
  // Null, not an empty list, which would mean that nobody held the lock.
  EXPECT_EQ(status_top_holders(), nullptr) << "no profile to read";
  shmdt(table);
}

}  // namespace
