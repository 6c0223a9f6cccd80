/*
 * Tests the schedule in three layers: the expression parser (accepted grammar and error texts),
 * Schedule::Next on fixed local times, and the Scheduler driven by a hand-moved clock, plus the
 * page jobs and the start-up cleanup against a temporary nginx root. At, Show and NextOf turn text
 * into time points and back in whatever zone ScopedTz sets. FakeClock lets a test move time and
 * see which deadline the scheduler thread is sleeping towards. Probe counts runs of a job and can
 * hold them open, so overlap and joining can be observed.
 */
#include "pkg/cron/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"

namespace siteagent::cron {
namespace {

using namespace std::chrono_literals;

using siteagent::testing::ScopedTz;

// "2024-09-01 12:00:12.300" in local time.
TimePoint At(const std::string& text) {
  // The struct is zeroed first, so fields sscanf does not fill (the milliseconds, say) stay 0.
  struct tm tm {};
  int ms = 0;
  // The milliseconds part is optional: six fields parsed is enough, so "2024-09-01 12:00:00" gives
  // ms = 0.
  int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec, &ms);
  if (n < 6) ADD_FAILURE() << "bad time " << text;
  // struct tm counts years from 1900 and months from 0, so "2024-09" becomes tm_year 124 and
  // tm_mon 8.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A tm_isdst of -1 lets mktime work out whether summer time applies, which the Europe/Berlin
  // cases depend on.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time and yields whole seconds. The fraction is added
  // afterwards, so "12:00:12.300" is the time_t of 12:00:12 plus 300 ms.
  return std::chrono::system_clock::from_time_t(::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// A missing time shows as "never", which is how the five-year limit of Next appears in
// expectations.
std::string Show(std::optional<TimePoint> t) {
  if (!t) return "never";
  time_t tt = std::chrono::system_clock::to_time_t(*t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  // Anything past a whole second is flagged rather than dropped, so an expectation fails if Next
  // ever returns a time that is not on a whole second.
  if (auto frac = *t - std::chrono::floor<std::chrono::seconds>(*t); frac != 0s) out += " +fraction";
  return out;
}

// A parse error comes back as text, so a case with a bad expression fails with the parser's
// message in the comparison.
std::string NextOf(const std::string& spec, const std::string& now) {
  Schedule s;
  if (errors::Error err = ParseSpec(spec, &s)) return "parse error: " + err.message();
  return Show(s.Next(At(now)));
}

TEST(CronParseTest, AcceptsTheGrammar) {
  const char* specs[] = {
      "0/30 * * * * ?", "0/5 * * * * ?", "* * * * *", "  0 0 0 * *\t* ", "0 0 0 1 JAN-mar *",
      "0 0 0 * * SUN,sat", "0 0 0 ? * Mon-Fri", "1,2,3 * * * * *", "0-59/10 * * * * *", "*/7 * * * * *",
      "59 59 23 31 12 6", "*/59 * * * * *", "0 0 0 1/31 * *", "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly",
      "@every 1h30m", "@every 5s", "@every 1.5h", "@every 2m0.5s", "@every 1500ms",
  };
  for (const char* spec : specs) {
    Schedule s;
    // ParseSpec is called again inside the failure message only to get the error text for the
    // report.
    EXPECT_FALSE(ParseSpec(spec, &s).failed()) << spec << ": " << ParseSpec(spec, &s).message();
  }
}

// Only a part of each error message is checked, except for the field-count and step cases, which
// carry the whole expected text.
TEST(CronParseTest, RejectsBadExpressions) {
  struct Case {
    const char* spec;
    const char* error_part;
  };
  const Case cases[] = {
      {"", "empty spec"},
      {"* * * *", "expected 5 to 6 fields, found 4: * * * *"},
      {"* * * * * * *", "expected 5 to 6 fields, found 7"},
      {"60 * * * * *", "above maximum"},
      {"* 60 * * * *", "above maximum"},
      {"* * 24 * * *", "above maximum"},
      {"* * * 0 * *", "below minimum"},
      {"* * * 32 * *", "above maximum"},
      {"* * * * 0 *", "below minimum"},
      {"* * * * 13 *", "above maximum"},
      {"* * * * * 7", "above maximum"},
      {"5-1 * * * * *", "beyond end of range"},
      {"*/0 * * * * *", "positive"},
      // A step that would overflow the walk over the field's values.
      {"59/2147483647 * * * * *", "step of range (2147483647) above maximum (59): 59/2147483647"},
      {"* * * * */13 *", "step of range (13) above maximum (12)"},
      {"*/99999999999 * * * * *", "failed to parse int"},
      {"1/2/3 * * * * *", "too many slashes"},
      {"1-2-3 * * * * *", "too many hyphens"},
      {"-1 * * * * *", "failed to parse int"},
      {"a * * * * *", "failed to parse int"},
      {"1,,2 * * * * *", "empty list element"},
      {"* * * * foo *", "failed to parse int"},
      {"* * * * * sunday", "failed to parse int"},
      {"* * * jan * *", "failed to parse int"},  // names only where the field has them
      {"@weekly2", "unrecognized descriptor"},
      {"@every", "unrecognized descriptor"},
      {"@every 5", "missing unit"},
      {"@every 5x", "unknown unit"},
      {"@every .s", "invalid duration"},
      {"@every -5s", "positive"},
      {"@every 0", "positive"},
      {"@every 99999999999h", "invalid duration"},
  };
  for (const Case& c : cases) {
    Schedule s;
    errors::Error err = ParseSpec(c.spec, &s);
    ASSERT_TRUE(err.failed()) << "accepted: '" << c.spec << "'";
    EXPECT_NE(err.message().find(c.error_part), std::string::npos)
        << "'" << c.spec << "' gave: " << err.message();
  }
}

// Worked pair: from 12:00:30.000, "0/5" gives 12:00:35, not 12:00:30, because the result must be
// strictly after now. For "@every", the cases expect now plus the duration cut to a whole second,
// but at least one second on: 12:00:12.300 plus 500 ms gives 12:00:13, and plus 5 s gives
// 12:00:17.
TEST(CronNextTest, FirstWholeSecondStrictlyAfterNow) {
  ScopedTz tz("UTC");
  struct Case {
    const char* spec;
    const char* now;
    const char* next;
  };
  // When both day fields are restricted, a day matching either one fires. Sunday 2024-09-01 with
  // "13 * fri" reaches Friday the 6th before the 13th. A "*" or "?" in one day field leaves the
  // other as the only test.
  const Case cases[] = {
      // The page jobs, started mid-second and exactly on a firing second.
      {"0/5 * * * * ?", "2024-09-01 12:00:12.300", "2024-09-01 12:00:15"},
      {"0/30 * * * * ?", "2024-09-01 12:00:12.300", "2024-09-01 12:00:30"},
      {"0/5 * * * * ?", "2024-09-01 12:00:30.000", "2024-09-01 12:00:35"},
      {"0/30 * * * * ?", "2024-09-01 12:00:30.000", "2024-09-01 12:01:00"},
      {"0/5 * * * * ?", "2024-09-01 12:00:59.999", "2024-09-01 12:01:00"},
      {"* * * * * *", "2024-09-01 12:00:00.000", "2024-09-01 12:00:01"},
      // Rollovers: minute, hour, day, month, year, leap day.
      {"0/30 * * * * ?", "2024-09-01 12:59:45", "2024-09-01 13:00:00"},
      {"0 0 * * * *", "2024-09-01 23:30:00", "2024-09-02 00:00:00"},
      {"0 0 0 1 * *", "2024-01-31 10:00:00", "2024-02-01 00:00:00"},
      {"@yearly", "2024-12-31 23:59:59.500", "2025-01-01 00:00:00"},
      {"0 0 12 29 2 *", "2023-03-01 00:00:00", "2024-02-29 12:00:00"},
      {"0 0 0 31 * *", "2024-04-01 00:00:00", "2024-05-31 00:00:00"},
      // Steps, ranges, lists and names.
      {"10/20 * * * * *", "2024-09-01 12:00:31", "2024-09-01 12:00:50"},
      {"*/20 * * * * *", "2024-09-01 12:00:41", "2024-09-01 12:01:00"},
      {"5-7,40 * * * * *", "2024-09-01 12:00:07", "2024-09-01 12:00:40"},
      {"0 0 9-17/4 * * mon-fri", "2024-09-07 10:00:00", "2024-09-09 09:00:00"},
      {"0 0 9-17/4 * * mon-fri", "2024-09-09 13:00:00", "2024-09-09 17:00:00"},
      {"0 0 0 1 MAR,Oct *", "2024-03-02 00:00:00", "2024-10-01 00:00:00"},
      // Five fields: every day of the week.
      {"0 30 6 * jan", "2024-06-01 00:00:00", "2025-01-01 06:30:00"},
      // Day of month with day of week (2024-09-01 is a Sunday).
      {"0 0 0 13 * fri", "2024-09-01 00:00:00", "2024-09-06 00:00:00"},  // either matches
      {"0 0 0 13 * *", "2024-09-01 00:00:00", "2024-09-13 00:00:00"},
      {"0 0 0 * * fri", "2024-09-01 00:00:00", "2024-09-06 00:00:00"},
      {"0 0 0 ? * MON", "2024-09-01 00:00:00", "2024-09-02 00:00:00"},
      {"0 0 0 13 * ?", "2024-09-01 00:00:00", "2024-09-13 00:00:00"},
      // Descriptors.
      {"@hourly", "2024-09-01 12:00:00", "2024-09-01 13:00:00"},
      {"@daily", "2024-09-01 12:00:00", "2024-09-02 00:00:00"},
      {"@weekly", "2024-09-01 12:00:00", "2024-09-08 00:00:00"},
      {"@monthly", "2024-09-01 12:00:00", "2024-10-01 00:00:00"},
      {"@every 5s", "2024-09-01 12:00:12.300", "2024-09-01 12:00:17"},
      {"@every 1h30m", "2024-09-01 12:00:12.300", "2024-09-01 13:30:12"},
      {"@every 500ms", "2024-09-01 12:00:12.300", "2024-09-01 12:00:13"},
      // A date that never comes.
      {"0 0 0 30 2 *", "2024-01-01 00:00:00", "never"},
  };
  // Each case parses afresh, so a bad expression in the table shows up as a "parse error:"
  // mismatch, not a crash.
  for (const Case& c : cases) {
    EXPECT_EQ(NextOf(c.spec, c.now), c.next) << c.spec << " from " << c.now;
  }
}

// Skipped rather than failed when the host has no zone data, since ScopedTz alone cannot supply
// the Berlin rules.
TEST(CronNextTest, FollowsLocalTimeAcrossClockChanges) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time zone data";
  ScopedTz tz("Europe/Berlin");
  // 2024-03-31 02:00 does not exist there: the next 02:30 is a day later.
  EXPECT_EQ(NextOf("0 30 2 * * *", "2024-03-31 01:00:00"), "2024-04-01 02:30:00");
  // The local hour 02:00–02:59 is skipped that night, so the hourly expression jumps from 01:30
  // straight to 03:00.
  EXPECT_EQ(NextOf("0 0 * * * *", "2024-03-31 01:30:00"), "2024-03-31 03:00:00");
  // A local midnight is still found in a non-UTC zone.
  EXPECT_EQ(NextOf("0 0 0 * * *", "2024-07-01 23:59:59"), "2024-07-02 00:00:00");
}

// A clock the test moves by hand. The scheduler's waits poll it briefly, so
// a Set() is noticed within milliseconds.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint now) : now_(now) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns at once once the deadline is reached. Otherwise it records the deadline, wakes
  // AwaitIdle callers and waits just 2 ms on the scheduler's own condition variable. That wait
  // releases the scheduler's lock, so Stop or AddFunc can get in. The fake's mutex is not held
  // during the wait, so Set never blocks behind the scheduler.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override {
    {
      std::lock_guard g(mu_);
      if (now_ >= deadline) return;
      waiting_until_ = deadline;
    }
    idle_cv_.notify_all();
    cv.wait_for(lock, 2ms);
    std::lock_guard g(mu_);
    // Clearing the record means a deadline is visible only while the scheduler is actually inside
    // a wait. Its loop re-records it on every poll.
    waiting_until_.reset();
  }

  // No notification is sent. The scheduler picks up the new time on its next 2 ms poll.
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

  // Waits (bounded) until the scheduler has handled the current time and
  // sleeps towards a later one; gives that deadline.
  std::optional<TimePoint> AwaitIdle() {
    std::unique_lock lock(mu_);
    // The deadline has to lie after the current fake time. A deadline recorded before a Set to
    // that very time therefore does not count as idle, and the call waits until the due runs are
    // started and a later deadline is recorded. After 5 s it gives nothing, which Show prints as
    // "never".
    if (!idle_cv_.wait_for(lock, 5s, [this] { return waiting_until_ && *waiting_until_ > now_; })) return {};
    return waiting_until_;
  }

  // Waits (bounded) until the scheduler sleeps towards exactly `deadline`.
  bool AwaitWaitingUntil(TimePoint deadline) {
    std::unique_lock lock(mu_);
    // Exact equality, so a scheduler still sleeping towards the old, later deadline does not
    // satisfy it.
    return idle_cv_.wait_for(lock, 5s, [&] { return waiting_until_ == deadline; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_cv_;
  TimePoint now_;
  std::optional<TimePoint> waiting_until_;
};

// Counts runs of a job; a closed gate holds runs until it opens.
class Probe {
 public:
  // started_ rises before the gate is checked and finished_ after, so the two counters tell runs
  // that began from runs that got through. One condition variable carries both the gate and the
  // counters, hence notify_all.
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  // Called before Start, so the first run stays inside the job until Open.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool AwaitStarted(int n, std::chrono::milliseconds d = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return started_ >= n; });
  }
  bool AwaitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int started_ = 0;
  int finished_ = 0;
};

// At 12:00:12.300 the earliest of the two next times (12:00:15 and 12:00:30) sets the first
// deadline. At 12:00:15.001 only the 5-second job is due. At 12:00:30 both are due in the same
// pass.
TEST(CronSchedulerTest, StartsEachEntryAtItsTimes) {
  ScopedTz tz("UTC");
  FakeClock clock(At("2024-09-01 12:00:12.300"));
  Probe guard, challenge;
  Scheduler s(&clock);
  ASSERT_FALSE(s.AddFunc("0/30 * * * * ?", guard.Job()).failed());
  ASSERT_FALSE(s.AddFunc("0/5 * * * * ?", challenge.Job()).failed());
  ASSERT_FALSE(s.Start().failed());
  EXPECT_EQ(Show(clock.AwaitIdle()), "2024-09-01 12:00:15");

  clock.Set(At("2024-09-01 12:00:15.001"));
  ASSERT_TRUE(challenge.AwaitStarted(1));
  EXPECT_EQ(Show(clock.AwaitIdle()), "2024-09-01 12:00:20");
  EXPECT_EQ(guard.started(), 0);

  clock.Set(At("2024-09-01 12:00:30"));
  ASSERT_TRUE(challenge.AwaitStarted(2));
  ASSERT_TRUE(guard.AwaitStarted(1));
  EXPECT_EQ(Show(clock.AwaitIdle()), "2024-09-01 12:00:35");
}

// An hour of missed slots yields one run, and the next time is planned from the new clock
// (13:07:42.500 to 13:07:45), not from the old plan.
TEST(CronSchedulerTest, DoesNotCatchUpAfterASuspend) {
  ScopedTz tz("UTC");
  FakeClock clock(At("2024-09-01 12:00:12.300"));
  Probe probe;
  Scheduler s(&clock);
  ASSERT_FALSE(s.AddFunc("0/5 * * * * ?", probe.Job()).failed());
  ASSERT_FALSE(s.Start().failed());
  ASSERT_TRUE(clock.AwaitIdle());

  clock.Set(At("2024-09-01 13:07:42.500"));  // an hour of missed runs
  ASSERT_TRUE(probe.AwaitStarted(1));
  EXPECT_EQ(Show(clock.AwaitIdle()), "2024-09-01 13:07:45");
  EXPECT_EQ(probe.started(), 1);
}

// After the clock moves back an hour, the scheduler must not keep sleeping towards 12:00:15. It
// recomputes from 11:00:01 and waits for 11:00:05 without running the job.
TEST(CronSchedulerTest, ReplansWhenTheClockIsSetBack) {
  ScopedTz tz("UTC");
  FakeClock clock(At("2024-09-01 12:00:12.300"));
  Probe probe;
  Scheduler s(&clock);
  ASSERT_FALSE(s.AddFunc("0/5 * * * * ?", probe.Job()).failed());
  ASSERT_FALSE(s.Start().failed());
  ASSERT_TRUE(clock.AwaitIdle());

  clock.Set(At("2024-09-01 11:00:01"));
  EXPECT_TRUE(clock.AwaitWaitingUntil(At("2024-09-01 11:00:05")));
  EXPECT_EQ(probe.started(), 0);
}

// The gate is closed, so the 12:00:15 run is still inside the job at 12:00:20. That slot is passed
// over, but the next time still advances to 12:00:25.
TEST(CronSchedulerTest, SkipsARunWhileThePreviousOneIsGoing) {
  ScopedTz tz("UTC");
  FakeClock clock(At("2024-09-01 12:00:12.300"));
  Probe probe;
  probe.Close();
  Scheduler s(&clock);
  ASSERT_FALSE(s.AddFunc("0/5 * * * * ?", probe.Job()).failed());
  ASSERT_FALSE(s.Start().failed());
  ASSERT_TRUE(clock.AwaitIdle());

  clock.Set(At("2024-09-01 12:00:15"));
  ASSERT_TRUE(probe.AwaitStarted(1));
  ASSERT_TRUE(clock.AwaitIdle());
  clock.Set(At("2024-09-01 12:00:20"));
  EXPECT_EQ(Show(clock.AwaitIdle()), "2024-09-01 12:00:25");  // due, but skipped
  EXPECT_EQ(probe.started(), 1);

  // Waiting for the first run to finish lets the scheduler see it as no longer running before
  // 12:00:25 falls due.
  probe.Open();
  ASSERT_TRUE(probe.AwaitFinished(1));
  clock.Set(At("2024-09-01 12:00:25"));
  EXPECT_TRUE(probe.AwaitStarted(2));
}

// No time zone is set because "* * * * * *" matches every second in any zone.
TEST(CronSchedulerTest, StopWaitsForRunsUnderWay) {
  FakeClock clock(At("2024-09-01 12:00:12.300"));
  Probe probe;
  probe.Close();
  auto s = std::make_unique<Scheduler>(&clock);
  ASSERT_FALSE(s->AddFunc("* * * * * *", probe.Job()).failed());
  ASSERT_FALSE(s->Start().failed());
  clock.Set(At("2024-09-01 12:00:13"));
  ASSERT_TRUE(probe.AwaitStarted(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    probe.Open();
  });
  // Destroying the scheduler blocks until the held run returns. The opener thread releases it
  // after about 50 ms, so a destructor that did not join would return before finished_ rises.
  s.reset();  // joins the run, which finishes once the gate opens
  EXPECT_TRUE(probe.AwaitFinished(1));
  opener.join();
}

// The only test on the real clock: "@every 1s" should give two runs well within the 5 s bound.
TEST(CronSchedulerTest, RunsOnTheWallClock) {
  Probe probe;
  auto s = newCronWithSeconds();
  ASSERT_FALSE(s->AddFunc("@every 1s", probe.Job()).failed());
  ASSERT_FALSE(s->Start().failed());
  EXPECT_TRUE(probe.AwaitStarted(2, 5000ms));
  s->Stop();
}

// AddFunc passes the parser's message through unchanged.
TEST(CronSchedulerTest, RejectsABadExpression) {
  Scheduler s;
  errors::Error err = s.AddFunc("* * * *", [] {});
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.message(), "expected 5 to 6 fields, found 4: * * * *");
}

// The two page jobs on their schedule, against a temporary nginx root.
TEST(CronSchedulerTest, PageJobsRunAtTheirSeconds) {
  // The guard fires only at seconds 0 and 30. So after the run at 12:00:15 the challenge page
  // exists and the forbidden page does not. Stop joins the runs, so the files are complete before
  // they are checked.
  ScopedTz tz("UTC");
  siteagent::testing::TempDir root;
  // Prepares the challenge template and directory, which the challenge job's rendering relies on.
  InitChallengePage(root.path());
  const std::string challenge = root / "challenge_pages/challenge.html";
  const std::string forbidden = root / "forbidden_pages/default_forbidden_page.html";
  {
    FakeClock clock(At("2024-09-01 12:00:12.300"));
    Scheduler s(&clock);
    ASSERT_FALSE(addPageJobs(&s, root.path()).failed());
    ASSERT_FALSE(s.Start().failed());
    ASSERT_TRUE(clock.AwaitIdle());
    clock.Set(At("2024-09-01 12:00:15"));
    EXPECT_EQ(Show(clock.AwaitIdle()), "2024-09-01 12:00:20");
    s.Stop();  // joins the runs
  }
  EXPECT_TRUE(std::filesystem::exists(challenge));
  EXPECT_FALSE(std::filesystem::exists(forbidden));
  {
    // A second scheduler started just before 12:00:30 makes the guard due; the page it writes must
    // equal the built-in text byte for byte.
    FakeClock clock(At("2024-09-01 12:00:29.900"));
    Scheduler s(&clock);
    ASSERT_FALSE(addPageJobs(&s, root.path()).failed());
    ASSERT_FALSE(s.Start().failed());
    ASSERT_TRUE(clock.AwaitIdle());
    clock.Set(At("2024-09-01 12:00:30"));
    EXPECT_EQ(Show(clock.AwaitIdle()), "2024-09-01 12:00:35");
    s.Stop();
  }
  EXPECT_EQ(siteagent::testing::ReadFile(forbidden), builtinForbiddenPage());
}

// A crash in the middle of a page write leaves its temporary file; the
// schedule's start removes those and nothing else.
TEST(CronStartTest, RemovesTemporaryPageFilesLeftByACrash) {
  // Only files named with the two exact temporary prefixes go. Another ".tmp." name, the real
  // pages and a directory that happens to match a prefix all stay. Each removal must produce an
  // INFO line naming its full path on stderr.
  siteagent::testing::TempDir root;
  std::filesystem::create_directories(root / "challenge_pages");
  std::filesystem::create_directories(root / "forbidden_pages");
  const std::vector<std::string> stale = {"challenge_pages/.tmp.challenge.html.0123456789abcdef",
                                          "forbidden_pages/.tmp.default_forbidden_page.html.fedcba9876543210"};
  const std::vector<std::string> kept = {"challenge_pages/challenge.html", "challenge_pages/.tmp.other.html.1",
                                         "forbidden_pages/default_forbidden_page.html", "forbidden_pages/notes"};
  for (const auto& name : stale) siteagent::testing::WriteFile(root / name, "half");
  for (const auto& name : kept) siteagent::testing::WriteFile(root / name, "x");
  std::filesystem::create_directories(root / "challenge_pages/.tmp.challenge.html.dir");

  ::testing::internal::CaptureStderr();
  removeStalePageFiles(root.path());
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& name : stale) {
    EXPECT_FALSE(std::filesystem::exists(root / name)) << name;
    EXPECT_NE(log.find("[cron] [INFO] Removed stale temporary file " + (root / name)), std::string::npos) << log;
  }
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(root / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(root / "challenge_pages/.tmp.challenge.html.dir"));

  // A root whose page directories do not exist is simply left alone.
  siteagent::testing::TempDir empty;  // no page directories yet: nothing to do
  removeStalePageFiles(empty / "none");
}

}  // namespace
}  // namespace siteagent::cron
