// The lock profile's decisions and texts on hand-made tables: percentiles from a histogram, the
// checks that mark a torn row, merging and sorting callers, durations and the table as printed,
// and a planted table that only bounds what is read. No IPC object is involved.
#include "judge/profile_summary.hpp"
#include "output/profile_report.hpp"
#include "sample/profile_sample.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zrqsm_tool {
namespace {

namespace profile = zrqsm::profile;

// A timing of `ns` samples, each in its bucket, with the count, total and max they give.
ProfileTiming timing(const std::vector<std::uint64_t>& ns) {
  // Starts from an empty timing and only adds to it, so an empty list gives the "nothing at all"
  // timing that the check below accepts.
  ProfileTiming t;
  for (const std::uint64_t n : ns) {
    ++t.count;
    t.totalNs += n;
    t.maxNs = std::max(t.maxNs, n);
    // The bucket is chosen by the library's own bucket_of, so these tables keep the layout that
    // percentile_ns reads: 100 lands in [64, 127], 1000 in [512, 1023].
    ++t.buckets[static_cast<std::size_t>(profile::bucket_of(n))];
  }
  return t;
}

// A histogram knows only which bucket a rank falls into, so the expected answer is that bucket's
// upper end, lowered to the max where the max is smaller.
TEST(ProfilePercentile, IsTheTopOfItsBucketAndAtMostTheMax) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> samples;
    std::uint64_t p50;
    std::uint64_t p99;
  };
  // With {1000, 1000, 5000, 5000}, half the samples are reached in [512, 1023], giving 1023; the
  // 99 % rank falls into [4096, 8191], whose top is cut to the max, 5000. With 99 samples of 100
  // ns the top would be 127, and the max cuts it to 100.
  const std::vector<Case> cases = {
      {"no sample", {}, 0, 0},
      {"one sample: the max", {1000}, 1000, 1000},
      {"zero lasts 0 ns", {0, 0, 0}, 0, 0},
      // 1000 lies in [512, 1023], 5000 in [4096, 8191], whose max is the sample itself.
      {"half short, half long", {1000, 1000, 5000, 5000}, 1023, 5000},
      {"all alike: the max", std::vector<std::uint64_t>(99, 100), 100, 100},
      {"one outlier in 100 above p99",
       [] {
         // 99 of the 100 samples lie in [64, 127], which is just enough for p99. The max is now
         // 1'000'000 and no longer cuts the top, so both answers are 127.
         std::vector<std::uint64_t> s(99, 100);
         s.push_back(1'000'000);
         return s;
       }(),
       127, 127},
      {"two outliers in 100 reach p99",
       [] {
         // Only 98 samples are short, so the 99th in order is an outlier. Its bucket reaches to
         // 1'048'575, and the max cuts that to 1'000'000.
         std::vector<std::uint64_t> s(98, 100);
         s.insert(s.end(), {1'000'000, 1'000'000});
         return s;
       }(),
       127, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProfileTiming t = timing(c.samples);
    EXPECT_EQ(percentile_ns(t.buckets, 0.5, t.maxNs), c.p50);
    EXPECT_EQ(percentile_ns(t.buckets, 0.99, t.maxNs), c.p99);
  }
  // The last bucket has no top: everything from 2^38 ns on is in it.
  const ProfileTiming longest = timing({std::uint64_t{1} << 50U});
  // The max has to stand in for the missing top, so the answer is the sample itself.
  EXPECT_EQ(percentile_ns(longest.buckets, 0.5, longest.maxNs), std::uint64_t{1} << 50U);
  // Bucket 0 holds 1 and bucket 1 alone lifts the sum to its ceiling, so half of the saturated
  // total is reached in bucket 1. The max passed is 0 and the answer is still 1: a max of 0 does
  // not cut the top here.
  ProfileTiming planted;
  planted.buckets.fill(UINT64_MAX);  // adding them up saturates instead of wrapping
  planted.buckets[0] = 1;
  EXPECT_EQ(percentile_ns(planted.buckets, 0.5, 0), 1U) << "the top of bucket 1";
}

// Each case bends one timing that agrees and expects the check to notice from the numbers alone,
// without knowing what was written.
TEST(ProfileTimingCheck, MarksNumbersThatCannotBelongTogether) {
  struct Case {
    const char* what;
    void (*change)(ProfileTiming&);
    bool agrees;
  };
  // Count 4, total 62100, max 30000, with two samples in [16384, 32767]. That is why a max of
  // 40000 falls into an empty bucket, a max of 2000 leaves two samples above it, and 2^32 more in
  // the total puts the mean above 10^9 ns.
  const ProfileTiming fine = timing({100, 2000, 30000, 30000});
  const std::vector<Case> cases = {
      {"as written", [](ProfileTiming&) {}, true},
      {"a count without its bucket (killed between the two)", [](ProfileTiming& t) { ++t.count; },
       false},
      {"a bucket without its count", [](ProfileTiming& t) { ++t.buckets[3]; }, false},
      {"max above the total", [](ProfileTiming& t) { t.maxNs = t.totalNs + 1; }, false},
      {"max in an empty bucket", [](ProfileTiming& t) { t.maxNs = 40000; }, false},
      {"a sample above the max", [](ProfileTiming& t) { t.maxNs = 2000; }, false},
      {"the mean above the max: a torn high word",
       [](ProfileTiming& t) { t.totalNs += std::uint64_t{1} << 32U; }, false},
      {"nothing counted but a total", [](ProfileTiming& t) { t = ProfileTiming{}, t.totalNs = 5; },
       false},
      {"nothing at all", [](ProfileTiming& t) { t = ProfileTiming{}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one case's change out of the next.
    ProfileTiming t = fine;
    c.change(t);
    EXPECT_EQ(timing_agrees(t), c.agrees);
  }
}

ProfileRow row(const char* name, Role role, const std::vector<std::uint64_t>& waits,
               const std::vector<std::uint64_t>& holds) {
  ProfileRow r;
  r.name = name;
  r.role = role;
  // The lock count follows the waits, not the holds, so a row built without waits has 0 locks even
  // if it is given holds.
  r.locks = waits.size();
  r.wait = timing(waits);
  r.hold = timing(holds);
  return r;
}

// Order and merging are checked together: the two "b" reader rows have to become one before
// sorting, because neither reaches 1500 ns alone.
TEST(ProfileCallers, MergedPerNameAndRoleSortedByHoldWithEmptyRowsLeftOut) {
  // This row has no name; only its `other` flag tells it from a caller that passed an empty one.
  ProfileRow other = row("", Role::writer, {10}, {5000});
  other.other = true;
  ProfileRow refusedOnly = row("trier", Role::writer, {}, {});
  refusedOnly.refused = 3;
  ProfileRow torn = row("torn", Role::reader, {10}, {10});
  // A count of 2 over a single bucket entry is what makes timing_agrees fail for this row.
  ++torn.hold.count;
  const std::vector<ProfileRow> rows = {
      row("idle", Role::reader, {}, {}),
      row("b", Role::reader, {10}, {1000}),
      row("a", Role::reader, {10}, {1000}),
      row("a", Role::writer, {10, 10}, {9000, 1000}),
      row("b", Role::reader, {10}, {500}),  // the same caller, claimed twice by two processes
      refusedOnly,
      other,
      torn,
  };
  const std::vector<CallerProfile> callers = caller_profiles(rows);
  std::vector<std::string> order;
  order.reserve(callers.size());
  for (const CallerProfile& c : callers) {
    order.push_back((c.other ? "(other)" : c.name) + (c.role == Role::reader ? " r" : " w"));
  }
  // The hold totals behind this order are 10000, 5000, 1500, 1000, 10 and 0 ns. "idle" is gone as
  // it has nothing to show, while "trier" stays for its 3 refusals.
  EXPECT_EQ(order,
            (std::vector<std::string>{"a w", "(other) w", "b r", "a r", "torn r", "trier w"}));
  // Index 2 is "b r" in the order above; a change to the rows that moves it must change the
  // indexes here too.
  const CallerProfile& b = callers[2];
  EXPECT_EQ(b.locks, 2U);
  EXPECT_EQ(b.hold.count, 2U);
  EXPECT_EQ(b.hold.totalNs, 1500U);
  EXPECT_EQ(b.hold.maxNs, 1000U);
  EXPECT_FALSE(b.torn);
  EXPECT_TRUE(callers[4].torn);
  EXPECT_EQ(callers[5].refused, 3U);

  // The callers are already sorted, so the top three are the first three of the list.
  const std::vector<CallerProfile> top = top_holders(callers, 3);
  ASSERT_EQ(top.size(), 3U);
  EXPECT_EQ(top[2].name, "b");
  EXPECT_EQ(top_holders(callers, 10).size(), 5U) << "the refused-only caller never held";
}

TEST(ProfileText, DurationsInThreeDigits) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 ns"},
      {999, "999 ns"},
      {1000, "1.00 us"},
      {1500, "1.50 us"},
      {12'345, "12.3 us"},
      {999'400, "999 us"},
      {999'600, "1.00 ms"},
      {12'300'000, "12.3 ms"},
      {2'000'000'000, "2.00 s"},
      {7'200'000'000'000, "7200 s"},
  };
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(duration_text(ns), text) << ns;
  }
}

TEST(ProfileText, TableAndTopHoldersAsPrinted) {
  ProfileState state;
  state.region = kRegions[0];
  state.found = true;
  // A caller's name is free text. Its newline and escape byte must come out as visible characters,
  // or they would split the row and act on the terminal. Escaped, the name is 13 characters long,
  // the width of the CALLER column below.
  ProfileRow hostile = row("evil\n\x1b[2J", Role::reader, {10}, {100});
  const std::vector<CallerProfile> callers =
      caller_profiles({row("writer", Role::writer, {2000}, {3'000'000}), hostile});
  // Each timing has one sample, so total, p50, p99 and max are equal in every group.
  EXPECT_EQ(profile_text(state, callers),
            "Region 1 (20130810): lock profile, by total hold time\n"
            "  CALLER        ROLE   LOCKS HOLD total HOLD p50 HOLD p99 HOLD max WAIT total "
            "WAIT p50 WAIT p99 WAIT max REFUSED TIMED OUT\n"
            "  writer        writer     1    3.00 ms  3.00 ms  3.00 ms  3.00 ms    2.00 us "
            " 2.00 us  2.00 us  2.00 us       0         0\n"
            "  evil\\n\\x1b[2J reader     1     100 ns   100 ns   100 ns   100 ns      10 ns "
            "   10 ns    10 ns    10 ns       0         0\n");
  EXPECT_EQ(top_holders_text(top_holders(callers, 3)),
            "  top holders: writer (writer): 1 holds, 3.00 ms in all, p99 3.00 ms\n"
            "               evil\\n\\x1b[2J (reader): 1 holds, 100 ns in all, p99 100 ns\n");
  EXPECT_EQ(top_holders_text({}), "");
  // The limit of 1 leaves the second caller out, and the JSON carries plain nanoseconds instead of
  // rounded texts.
  EXPECT_EQ(top_holders_json(state, top_holders(callers, 1)).dump(),
            R"([{"name":"writer","role":"writer","locks":1,)"
            R"("wait":{"count":1,"total_ns":2000,"max_ns":2000,"p50_ns":2000,"p99_ns":2000},)"
            R"("hold":{"count":1,"total_ns":3000000,"max_ns":3000000,"p50_ns":3000000,)"
            R"("p99_ns":3000000},"refused":0,"timed_out":0,"torn":false}])");

  ProfileState none;
  none.region = kRegions[1];
  EXPECT_EQ(profile_text(none, {}),
            "Region 2 (20160122): no lock profile (no region, or one made by a library without "
            "it)\n");
  // `found` is still true here, so the distrust has to win over it in the text.
  state.distrust = "its header is not the library's";
  EXPECT_EQ(profile_text(state, {}),
            "Region 1 (20130810): the segment under the lock profile's key is not one: its "
            "header is not the library's\n");

  // Status's JSON tells a profile where nobody held the lock from a region without one to read.
  ProfileState unreadable = none;
  unreadable.error = "shmat: Permission denied";
  // Copied after the distrust was set, hence the clear: what remains is a profile that was found
  // and has no callers, the one case that gives an empty list.
  ProfileState empty = state;
  empty.distrust.clear();
  const std::vector<std::pair<ProfileState, std::string>> holderCases = {
      {none, "null"}, {unreadable, "null"}, {state, "null"}, {empty, "[]"}};
  for (const auto& [profileState, shown] : holderCases) {
    EXPECT_EQ(top_holders_json(profileState, {}).dump(), shown) << profile_text(profileState, {});
  }
}

TEST(ProfileRows, APlantedTableIsReadWithinItsBounds) {
  const auto table = std::make_unique<profile::Table>();
  for (profile::Row& r : table->rows) {
    // Reading the name must stop at kNameSize, since no terminator ends it.
    r.name.fill('x');  // no NUL anywhere
    r.state = profile::kNamed;
    r.role = profile::kReader;
  }
  table->rows[1].state = profile::kClaiming;
  table->rows[2].state = 77;
  table->rows[3].role = 9;
  // The buckets are left as they were, so this huge count has nothing to back it. The row is still
  // read, and its mismatch is what marks the merged caller torn below.
  table->rows[4].wait.count = UINT32_MAX;
  table->rows[4].wait.totalHigh = UINT32_MAX;
  table->rows[4].locks = UINT32_MAX;
  const std::vector<ProfileRow> rows = profile_rows(*table);
  EXPECT_EQ(rows.size(), profile::kRowCount - 3U) << "claiming, unknown state, unknown role";
  EXPECT_EQ(rows[0].name, std::string(profile::kNameSize, 'x'));
  const std::vector<CallerProfile> callers = caller_profiles(rows);
  ASSERT_EQ(callers.size(), 1U) << "every row has the same name and role";
  EXPECT_TRUE(callers[0].torn);
}

}  // namespace
}  // namespace zrqsm_tool
