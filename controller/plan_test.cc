#include "controller/plan.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace siteagent::controller {
namespace {

TEST(PlanTest, ChangesAreTheRecordsWhoseTextDiffersFromTheOneBefore) {
  const Fingerprint a = FingerprintOf("a"), b = FingerprintOf("b");
  ASSERT_NE(a, b);
  struct Record {
    int64_t id;
    std::optional<Fingerprint> text;  // none: does not render
  };
  const std::vector<Record> records = {
      {1, a},             // same as on disk
      {2, a},             // differs from disk
      {3, std::nullopt},  // no change
      {4, b},             // new site
      {2, a},             // repeats change 0 (record 1)
      {2, b},             // changes again
      {1, b},             // changes 1
      {1, a},             // back to disk's text: a change too
  };
  const std::map<int64_t, Fingerprint> disk = {{1, a}, {2, b}};
  Planner planner(records.size(), [&](size_t i) { return records[i].id; });
  std::vector<int64_t> read;  // the sites whose file was asked for
  for (const Record& r : records) {
    std::optional<Fingerprint> old;
    if (r.text && planner.NeedsOld(r.id)) {
      read.push_back(r.id);
      if (const auto it = disk.find(r.id); it != disk.end()) old = it->second;
    }
    planner.Add(r.id, r.text, old);
  }
  const Plan plan = std::move(planner).Take();
  EXPECT_EQ(read, (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(plan.changes, (std::vector<uint32_t>{1, 3, 5, 6, 7}));
  EXPECT_EQ(plan.repeats, (std::map<uint32_t, uint32_t>{{4, 0}}));
  EXPECT_EQ(plan.same_site, (std::map<uint32_t, uint32_t>{{2, 0}, {4, 3}}));
  EXPECT_FALSE(plan.ChangeOf(0));
  EXPECT_EQ(plan.ChangeOf(1), 0u);
  EXPECT_FALSE(plan.ChangeOf(2));
  EXPECT_FALSE(plan.ChangeOf(4));
  EXPECT_EQ(plan.ChangeOf(7), 4u);
}

// A model of nginx over changes 0..n-1: `bad` changes are refused whenever
// on disk; a conflict {x, y} refuses y while x is on disk; `broken` refuses
// everything (a broken file elsewhere, no master); `by_master` makes the
// test pass and only the reload refuse; a write of `unwritable` fails.
struct Model {
  std::set<size_t> bad;
  std::vector<std::pair<size_t, size_t>> conflicts;
  bool broken = false;
  bool by_master = false;
  std::optional<size_t> unwritable;

  Model Bad(std::set<size_t> b) const { return With([&](Model& m) { m.bad = std::move(b); }); }
  Model Conflict(size_t x, size_t y) const { return With([&](Model& m) { m.conflicts.emplace_back(x, y); }); }
  Model Broken() const { return With([](Model& m) { m.broken = true; }); }
  Model ByMaster() const { return With([](Model& m) { m.by_master = true; }); }
  Model Unwritable(size_t c) const { return With([&](Model& m) { m.unwritable = c; }); }
  template <typename F>
  Model With(F f) const {
    Model m = *this;
    f(m);
    return m;
  }
};

struct Case {
  std::string name;
  size_t n;
  Model model;
  SearchOptions options;
  std::vector<std::string> want_refused;  // per change: "" or the error
  std::string want_whole;
  bool want_committed;
  size_t max_calls;
};

TEST(SearchRefusalsTest, FindsWhatApplyingOneByOneWouldRefuse) {
  const SearchOptions burst;
  SearchOptions sync;
  sync.check_base = true;
  SearchOptions sync_removing = sync;
  sync_removing.commit_base = true;
  const Model ok;
  const Case cases[] = {
      {"all pass", 4, ok, burst, {"", "", "", ""}, "", true, 1},
      {"nothing to do", 0, ok, burst, {}, "", false, 0},
      {"one refused", 5, ok.Bad({2}), burst, {"", "", "bad 2", "", ""}, "", true, 5},
      {"first and last", 4, ok.Bad({0, 3}), burst, {"bad 0", "", "", "bad 3"}, "", true, 8},
      {"all refused", 3, ok.Bad({0, 1, 2}), burst, {"bad 0", "bad 1", "bad 2"}, "", false, 8},
      {"a conflict refuses the later",
       4, ok.Conflict(1, 3), burst, {"", "", "", "conflict 3"}, "", true, 5},
      {"a conflict with a refused change is none",
       4, ok.Bad({1}).Conflict(1, 3), burst, {"", "bad 1", "", ""}, "", true, 5},
      {"by the master", 3, ok.Bad({1}).ByMaster(), burst, {"", "bad 1", ""}, "", true, 4},
      // Every change gets the refusal, and a burst answers each with it.
      {"broken elsewhere, burst", 6, ok.Broken(), burst,
       {"broken", "broken", "broken", "broken", "broken", "broken"}, "", false, 10},
      // A full synchronisation must know: it fails as a whole.
      {"broken elsewhere, one record of a sync", 1, ok.Broken(), sync, {"broken"}, "broken", false, 2},
      {"broken elsewhere, sync", 6, ok.Broken(), sync,
       {"broken", "broken", "broken", "broken", "broken", "broken"}, "broken", false, 10},
      {"no master, sync", 2, ok.Broken().ByMaster(), sync_removing,
       {"broken", "broken"}, "broken", false, 4},
      // Every record refused on its own while nginx passes without them: the
      // sync succeeds (each left out), and its removals are committed.
      {"sync whose records are all refused", 2, ok.Bad({0, 1}), sync, {"bad 0", "bad 1"}, "", false, 4},
      {"removals whose records are all refused", 2, ok.Bad({0, 1}), sync_removing,
       {"bad 0", "bad 1"}, "", true, 4},
      {"only removals", 0, ok, sync_removing, {}, "", true, 1},
      {"only removals, refused", 0, ok.Broken(), sync_removing, {}, "broken", false, 1},
      {"a write fails", 4, ok.Unwritable(2), sync, {"write 2", "write 2", "write 2", "write 2"}, "write 2", false, 1},
      {"a write fails while searching", 4, ok.Bad({3}).Unwritable(1), burst,
       {"write 1", "write 1", "write 1", "write 1"}, "write 1", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    bool first = true;
    const Oracle oracle = [&](std::span<const uint32_t> applied, Probe probe) -> Verdict {
      ++calls;
      EXPECT_TRUE(std::is_sorted(applied.begin(), applied.end()));
      // A write that fails fails on the second attempt in the search case.
      for (size_t a : applied) {
        if (c.model.unwritable == a && (c.model.bad.empty() || !first)) {
          return {errors::Errorf("write {}", a), false, true};
        }
      }
      first = false;
      if (c.model.by_master && probe == Probe::kTest) return {};
      const bool signalled = c.model.by_master;
      if (c.model.broken) return {errors::New("broken"), signalled};
      const std::set<size_t> on(applied.begin(), applied.end());
      for (size_t a : applied) {
        if (c.model.bad.contains(a)) return {errors::Errorf("bad {}", a), signalled};
      }
      for (const auto& [x, y] : c.model.conflicts) {
        if (on.contains(x) && on.contains(y)) return {errors::Errorf("conflict {}", y), signalled};
      }
      return {};
    };
    const SearchOutcome out = SearchRefusals(c.n, oracle, c.options);
    std::vector<std::string> refused;
    for (uint32_t change = 0; change < c.n; ++change) refused.push_back(out.ResultOf(change).message());
    EXPECT_EQ(refused, c.want_refused);
    EXPECT_EQ(out.whole.message(), c.want_whole);
    EXPECT_EQ(out.committed, c.want_committed);
    EXPECT_LE(calls, c.max_calls);
  }
}

// Once the daemon stops, a refused batch is not searched.
TEST(SearchRefusalsTest, StoppingLeavesEverythingOut) {
  size_t probes = 0;
  const SearchOutcome out = SearchRefusals(
      3,
      [&](std::span<const uint32_t>, Probe) -> Verdict {
        ++probes;
        return {errors::New("refused"), false};
      },
      SearchOptions{.check_base = false, .commit_base = false, .stopping = [] { return true; }});
  EXPECT_EQ(probes, 1u);
  EXPECT_TRUE(out.whole.Is(NotAppliedForStop()));
  for (uint32_t change = 0; change < 3; ++change) EXPECT_TRUE(out.ResultOf(change).Is(NotAppliedForStop()));
  EXPECT_FALSE(out.committed);
}

}  // namespace
}  // namespace siteagent::controller
