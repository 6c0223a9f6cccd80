// Page maintenance: the seconds-resolution schedule and its two page jobs
// (the challenge page every 5 s, the forbidden page guard at seconds 0 and
// 30). The schedule runs on a thread of its own and each run on a fresh
// thread; the daemon's schedule is never stopped.
//
// Thread-safety: the page jobs may run concurrently with each other (they
// write different files). A Scheduler is safe to use from several threads;
// Schedule values are immutable once parsed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lib/errors/errors.h"

namespace siteagent::cron {

// Process-start work, in every mode: prepares the challenge page template
// (a template that does not parse ends the process) and makes
// <nginx_root>/challenge_pages, ignoring failures.
void InitChallengePage(const std::string& nginx_root);

// A further entry of the daemon's schedule (the drift check).
struct Job {
  std::string spec;  // a schedule expression ("@every 30s")
  std::function<void()> run;
};

// Starts the schedule for the pages under nginx_root ("/etc/nginx"), after
// removing the temporary page files that a crash left (removeStalePageFiles),
// with the entries of `extra` beside the page jobs. Each run of the
// challenge page job beats the schedule's heartbeat (lib/health).
errors::Error StartCron(const std::string& nginx_root, const std::vector<Job>& extra = {});

// Removes the temporary files of interrupted page writes
// (".tmp.challenge.html.*", ".tmp.default_forbidden_page.html.*") from the
// two page directories, logging each.
void removeStalePageFiles(const std::string& nginx_root);

// ---------------------------------------------------------------------------
// The page jobs. Each logs its own failures through the "cron" logger and
// returns normally; both take the nginx root ("/etc/nginx" in the daemon).
// Neither follows a symbolic link: a link in place of a page directory is an
// ERROR line and nothing is written; a link, FIFO, socket or device in place
// of a page is replaced by a new file (mode 0644) with an ERROR line naming
// it (utils/directory.h).

// Renders the challenge page with the current time into
// <nginx_root>/challenge_pages/challenge.html.
void checkAndUpdateChallengePage(const std::string& nginx_root);

// Restores <nginx_root>/forbidden_pages/default_forbidden_page.html when it
// is missing or differs from the built-in page.
void checkAndUpdateForbiddenPage(const std::string& nginx_root);

// The challenge page template: the built-in page text split around its one
// timestamp placeholder.
struct challengeTemplate {
  std::string head;  // text before the placeholder
  std::string tail;  // text after it
};

// The record given to the challenge page template.
struct challengePageData {
  int64_t Timestamp = 0;  // seconds since the epoch
  std::string Token;      // nanoseconds since the epoch (not used by the page)
};

// The in-memory destination of one rendering.
struct templateBuffer {
  std::string buf;
  size_t Write(std::string_view p) {
    buf.append(p);
    return p.size();
  }
};

// Parses a challenge page text: it must hold exactly one "{{.Timestamp}}"
// placeholder (blanks inside the braces allowed) and no other action.
errors::Error parseChallengeTemplate(std::string_view text, challengeTemplate* out);

// Renders `tpl` with `data` into `out`.
errors::Error executeChallengeTemplate(const challengeTemplate& tpl, const challengePageData& data,
                                       templateBuffer* out);

// The built-in pages and the built-in forbidden page's MD5 digest (32 lower
// case hex digits), fixed at build time.
std::string_view builtinChallengePageText();
std::string_view builtinForbiddenPage();
std::string_view builtinForbiddenPageMd5();

// The MD5 digest of data as 32 lower-case hex digits.
errors::Error md5Hex(std::string_view data, std::string* hex);

// ---------------------------------------------------------------------------
// The schedule.

using TimePoint = std::chrono::system_clock::time_point;

// A time source the scheduler sleeps against; tests swap in a fake.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Called with `lock` (the scheduler's) held: waits on `cv` until Now()
  // reaches `deadline` or `cv` is notified. May return early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
};

// The wall clock of the host. Thread-safe; lives for the whole process.
Clock* SystemClock();

namespace detail {
// The six fields of a schedule expression as bit sets of the values they allow.
struct CronFields {
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  bool dom_star = false, dow_star = false;  // field was "*" or "?"
};
// "@every <duration>", in whole seconds.
struct EverySeconds {
  int64_t seconds = 0;
};
}  // namespace detail

// One parsed schedule expression.
class Schedule {
 public:
  Schedule();  // matches nothing until ParseSpec fills it
  // The first whole second strictly after `now` (local time zone) that the
  // schedule expression matches; nullopt when none within five years.
  std::optional<TimePoint> Next(TimePoint now) const;

 private:
  friend errors::Error ParseSpec(std::string_view spec, Schedule* out);
  using Fields = detail::CronFields;
  using Every = detail::EverySeconds;
  bool DayMatches(int mday, int wday) const;
  std::variant<Fields, Every> rep_;
};

// Parses a schedule expression: six fields (second minute hour day-of-month month
// day-of-week; the day of week may be left out), or a descriptor (@yearly,
// @annually, @monthly, @weekly, @daily, @midnight, @hourly, @every <dur>).
errors::Error ParseSpec(std::string_view spec, Schedule* out);

// Runs jobs at the times of their schedule expressions. One thread waits for the
// earliest next time and starts every due run on a thread of its own; a run
// that falls due while the previous run of its job is still going is
// skipped. The destructor stops the schedule and joins every thread.
class Scheduler {
 public:
  explicit Scheduler(Clock* clock = SystemClock());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers a job; the parser's error for a bad schedule expression.
  errors::Error AddFunc(std::string_view spec, std::function<void()> job);
  // Computes every entry's next time from the clock and starts the
  // scheduler thread; later calls do nothing.
  errors::Error Start();
  // Stops the scheduler thread and waits for every run under way.
  void Stop();

 private:
  struct Entry {
    Schedule schedule;
    std::function<void()> job;
    std::optional<TimePoint> next;
    bool running = false;  // guarded by mu_
  };
  struct Run {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  void Loop();
  void StartRun(Entry* entry);    // mu_ held
  void ReapFinishedRuns(std::unique_lock<std::mutex>& lock);

  Clock* const clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;  // stable addresses
  std::list<Run> runs_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread loop_;
};

// A new scheduler on the wall clock, not yet started.
std::unique_ptr<Scheduler> newCronWithSeconds();

// Registers the two page jobs in their order: the forbidden page guard at
// "0/30 * * * * ?", then the challenge page job at "0/5 * * * * ?".
errors::Error addPageJobs(Scheduler* scheduler, const std::string& nginx_root);

}  // namespace siteagent::cron
