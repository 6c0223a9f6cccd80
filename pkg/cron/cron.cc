// The page maintenance schedule: the schedule expression parser, the next-time
// rule and the scheduler thread.
//
// The seconds-first grammar is peculiar enough to write by hand.
#include "pkg/cron/cron.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <system_error>

#include "lib/health/health.h"
#include "lib/log/log.h"
#include "utils/directory.h"
#include "utils/file.h"
#include "utils/text.h"

namespace siteagent::cron {
namespace {

using errors::Error;

log::Logger* const logger = log::GetLogger("cron");
using std::chrono::seconds;
using std::chrono::system_clock;

// The longest single wait. Waits are measured on the monotonic clock, so a
// wall clock that is set back or forward is noticed within this time.
constexpr auto kMaxSleep = std::chrono::minutes(1);

// ---------------------------------------------------------------------------
// Parsing.

struct Bounds {
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // value min+i; may be null
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kDowNames = {"sun", "mon", "tue", "wed", "thu", "fri",
                                                        "sat", "",    "",    "",    "",    ""};

constexpr Bounds kSecond{0, 59, nullptr};
constexpr Bounds kMinute{0, 59, nullptr};
constexpr Bounds kHour{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonth{1, 12, &kMonthNames};
constexpr Bounds kDow{0, 6, &kDowNames};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error ParseNumber(std::string_view s, int* out) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return errors::Errorf("failed to parse int from {}", s);
  }
  *out = v;
  return {};
}

// A number or, where the field has them, a name in any letter case.
Error ParseValue(std::string_view s, const Bounds& b, int* out) {
  if (b.names != nullptr) {
    const std::string lower = Lower(s);
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && (*b.names)[i] == lower) {
        *out = b.min + static_cast<int>(i);
        return {};
      }
    }
  }
  return ParseNumber(s, out);
}

// One comma-separated part: "*", "?", "v", "a-b", each optionally "/step".
Error ParseRange(std::string_view expr, const Bounds& b, uint64_t* bits, bool* star) {
  std::string_view range = expr;
  std::string_view step_text;
  bool has_step = false;
  if (size_t slash = expr.find('/'); slash != std::string_view::npos) {
    range = expr.substr(0, slash);
    step_text = expr.substr(slash + 1);
    has_step = true;
    if (step_text.find('/') != std::string_view::npos) {
      return errors::Errorf("too many slashes: {}", expr);
    }
  }

  int start = 0;
  int end = 0;
  bool is_star = false;
  if (range == "*" || range == "?") {
    start = b.min;
    end = b.max;
    is_star = true;
  } else {
    size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
      if (Error err = ParseValue(range, b, &start)) return err;
      // "v/n" means every n-th value from v up to the field's maximum.
      end = has_step ? b.max : start;
    } else {
      std::string_view low = range.substr(0, dash);
      std::string_view high = range.substr(dash + 1);
      if (high.find('-') != std::string_view::npos) {
        return errors::Errorf("too many hyphens: {}", expr);
      }
      if (Error err = ParseValue(low, b, &start)) return err;
      if (Error err = ParseValue(high, b, &end)) return err;
    }
  }

  int step = 1;
  if (has_step) {
    if (Error err = ParseNumber(step_text, &step)) return err;
    if (step <= 0) return errors::Errorf("step of range should be a positive number: {}", expr);
    if (step > b.max) return errors::Errorf("step of range ({}) above maximum ({}): {}", step, b.max, expr);
  }
  if (start < b.min) return errors::Errorf("beginning of range ({}) below minimum ({}): {}", start, b.min, expr);
  if (end > b.max) return errors::Errorf("end of range ({}) above maximum ({}): {}", end, b.max, expr);
  if (start > end) return errors::Errorf("beginning of range ({}) beyond end of range ({}): {}", start, end, expr);

  for (int v = start; v <= end; v += step) *bits |= uint64_t{1} << v;
  // "*/n" restricts the field; only a plain "*" or "?" leaves it open.
  if (is_star && step == 1) *star = true;
  return {};
}

Error ParseField(std::string_view field, const Bounds& b, uint64_t* bits, bool* star) {
  *bits = 0;
  *star = false;
  size_t pos = 0;
  for (;;) {
    size_t comma = field.find(',', pos);
    std::string_view part = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (part.empty()) return errors::Errorf("empty list element in {}", field);
    if (Error err = ParseRange(part, b, bits, star)) return err;
    if (comma == std::string_view::npos) return {};
    pos = comma + 1;
  }
}

// Go-style durations: an optional sign, then one or more decimal numbers
// (with an optional fraction), each with a unit of ns, us (µs), ms, s, m or
// h; "0" alone is zero. Gives nanoseconds.
Error ParseDuration(std::string_view s, int64_t* nanos) {
  const std::string orig(s);
  auto invalid = [&] { return errors::Errorf("time: invalid duration \"{}\"", orig); };
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *nanos = 0;
    return {};
  }
  if (s.empty()) return invalid();
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (__builtin_mul_overflow(whole, 10, &whole) ||
          __builtin_add_overflow(whole, static_cast<uint64_t>(s[i] - '0'), &whole) || whole > kLimit) {
        return invalid();
      }
      digits = true;
      ++i;
    }
    uint64_t frac = 0;
    uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        if (scale < 1000000000ULL) {  // finer digits cannot matter at 1 ns
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        digits = true;
        ++i;
      }
    }
    if (!digits) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    const std::string_view unit = s.substr(i, u - i);
    uint64_t mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60ULL * 1000000000;
    else if (unit == "h") mult = 3600ULL * 1000000000;
    else if (unit.empty()) return errors::Errorf("time: missing unit in duration \"{}\"", orig);
    else return errors::Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, orig);
    uint64_t part = 0;
    const auto frac_part = static_cast<uint64_t>(static_cast<long double>(frac) * mult / scale);
    if (__builtin_mul_overflow(whole, mult, &part) || __builtin_add_overflow(total, part, &total) ||
        __builtin_add_overflow(total, frac_part, &total) || total > kLimit) {
      return invalid();
    }
    s.remove_prefix(u);
  }
  *nanos = static_cast<int64_t>(total) * (negative ? -1 : 1);
  return {};
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

// Local midnight of the given (possibly denormalised) date; falls back to the
// next whole hour after t when that midnight is not later than t (a clock
// change at midnight).
time_t LocalMidnight(int tm_year, int tm_mon, int tm_mday, time_t t) {
  struct tm x {};
  x.tm_year = tm_year;
  x.tm_mon = tm_mon;
  x.tm_mday = tm_mday;
  x.tm_isdst = -1;
  time_t r = ::mktime(&x);
  if (r == -1 || r <= t) return t + 3600 - t % 3600;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Schedule.

Schedule::Schedule() = default;

errors::Error ParseSpec(std::string_view spec, Schedule* out) {
  const std::string_view s = utils::TrimSpace(spec);
  if (s.empty()) return errors::New("empty spec string");

  if (s.front() == '@') {
    static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"}};
    for (const auto& [name, fields] : kDescriptors) {
      if (s == name) return ParseSpec(fields, out);
    }
    constexpr std::string_view kEvery = "@every ";
    if (s.starts_with(kEvery)) {
      int64_t nanos = 0;
      if (Error err = ParseDuration(utils::TrimSpace(s.substr(kEvery.size())), &nanos)) {
        return errors::Errorf("failed to parse duration {}: {}", s, err);
      }
      if (nanos <= 0) return errors::Errorf("duration must be positive: {}", s);
      // Whole seconds, at least one: the schedule's resolution.
      Schedule::Every every{std::max<int64_t>(1, nanos / 1000000000)};
      out->rep_ = every;
      return {};
    }
    return errors::Errorf("unrecognized descriptor: {}", s);
  }

  const std::vector<std::string_view> fields = SplitFields(s);
  if (fields.size() < 5 || fields.size() > 6) {
    return errors::Errorf("expected 5 to 6 fields, found {}: {}", fields.size(), s);
  }
  Schedule::Fields f;
  bool ignored = false;
  if (Error err = ParseField(fields[0], kSecond, &f.second, &ignored)) return err;
  if (Error err = ParseField(fields[1], kMinute, &f.minute, &ignored)) return err;
  if (Error err = ParseField(fields[2], kHour, &f.hour, &ignored)) return err;
  if (Error err = ParseField(fields[3], kDom, &f.dom, &f.dom_star)) return err;
  if (Error err = ParseField(fields[4], kMonth, &f.month, &ignored)) return err;
  if (fields.size() == 6) {
    if (Error err = ParseField(fields[5], kDow, &f.dow, &f.dow_star)) return err;
  } else {
    // Five fields: every day of the week.
    if (Error err = ParseField("*", kDow, &f.dow, &f.dow_star)) return err;
  }
  out->rep_ = f;
  return {};
}

// As in classic cron: when both day fields are restricted, a day matches
// either of them; otherwise both must match (the open one always does).
bool Schedule::DayMatches(int mday, int wday) const {
  const Fields& f = std::get<Fields>(rep_);
  const bool dom = Has(f.dom, mday);
  const bool dow = Has(f.dow, wday);
  if (f.dom_star || f.dow_star) return dom && dow;
  return dom || dow;
}

std::optional<TimePoint> Schedule::Next(TimePoint now) const {
  const auto whole = std::chrono::floor<seconds>(now);
  if (const Every* every = std::get_if<Every>(&rep_)) return whole + seconds(every->seconds);

  const Fields& f = std::get<Fields>(rep_);
  // The search starts at the next whole second and walks forward in
  // instants, skipping whole months, days, hours and minutes that cannot
  // match; local fields are read afresh at every step, so clock changes
  // (a missing or repeated local hour) need no special case.
  time_t t = system_clock::to_time_t(whole) + 1;
  struct tm lt {};
  if (::localtime_r(&t, &lt) == nullptr) return std::nullopt;
  const int year_limit = lt.tm_year + 5;
  for (;;) {
    if (::localtime_r(&t, &lt) == nullptr) return std::nullopt;
    if (lt.tm_year > year_limit) return std::nullopt;
    if (!Has(f.month, lt.tm_mon + 1)) {
      t = LocalMidnight(lt.tm_year, lt.tm_mon + 1, 1, t);
      continue;
    }
    if (!DayMatches(lt.tm_mday, lt.tm_wday)) {
      t = LocalMidnight(lt.tm_year, lt.tm_mon, lt.tm_mday + 1, t);
      continue;
    }
    if (!Has(f.hour, lt.tm_hour)) {
      t += 3600 - lt.tm_min * 60 - lt.tm_sec;
      continue;
    }
    if (!Has(f.minute, lt.tm_min)) {
      t += 60 - lt.tm_sec;
      continue;
    }
    if (!Has(f.second, lt.tm_sec)) {
      t += 1;
      continue;
    }
    return system_clock::from_time_t(t);
  }
}

// ---------------------------------------------------------------------------
// Clock.

namespace {

class WallClock : public Clock {
 public:
  TimePoint Now() override { return system_clock::now(); }
  // A relative wait on the monotonic clock: the scheduler re-reads the wall
  // clock when it wakes, and never waits longer than kMaxSleep.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    const auto left = deadline - system_clock::now();
    if (left <= system_clock::duration::zero()) return;
    cv.wait_for(lock, left);
  }
};

}  // namespace

Clock* SystemClock() {
  static WallClock* clock = new WallClock();
  return clock;
}

// ---------------------------------------------------------------------------
// Scheduler.

Scheduler::Scheduler(Clock* clock) : clock_(clock) {}

Scheduler::~Scheduler() { Stop(); }

errors::Error Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  Schedule schedule;
  if (Error err = ParseSpec(spec, &schedule)) return err;
  std::lock_guard lock(mu_);
  Entry& e = entries_.emplace_back();
  e.schedule = std::move(schedule);
  e.job = std::move(job);
  if (started_) {
    e.next = e.schedule.Next(clock_->Now());
    cv_.notify_all();
  }
  return {};
}

errors::Error Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return {};
  const TimePoint now = clock_->Now();
  for (Entry& e : entries_) e.next = e.schedule.Next(now);
  try {
    loop_ = std::thread(&Scheduler::Loop, this);
  } catch (const std::system_error& e) {
    return errors::Errorf("start scheduler thread: {}", e.what());
  }
  started_ = true;
  return {};
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  std::list<Run> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(runs_);
  }
  for (Run& r : runs) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void Scheduler::Loop() {
  ::pthread_setname_np(::pthread_self(), "sa-cron");
  std::unique_lock lock(mu_);
  TimePoint last = clock_->Now();
  while (!stopping_) {
    ReapFinishedRuns(lock);
    if (stopping_) break;

    TimePoint deadline = last + kMaxSleep;
    for (const Entry& e : entries_) {
      if (e.next && *e.next < deadline) deadline = *e.next;
    }
    clock_->WaitUntil(lock, cv_, deadline);
    if (stopping_) break;

    const TimePoint now = clock_->Now();
    if (now < last) {
      // The wall clock was set back: plan every entry afresh from now
      // rather than waiting for times that are now far away.
      for (Entry& e : entries_) e.next = e.schedule.Next(now);
    }
    last = now;

    // Due entries start in order of their next time. Runs that fell due
    // while the host slept are not made up: each due entry runs once and
    // its next time follows this reading.
    std::vector<Entry*> due;
    for (Entry& e : entries_) {
      if (e.next && *e.next <= now) due.push_back(&e);
    }
    std::stable_sort(due.begin(), due.end(), [](const Entry* a, const Entry* b) { return *a->next < *b->next; });
    for (Entry* e : due) {
      StartRun(e);
      e->next = e->schedule.Next(now);
    }
  }
}

void Scheduler::StartRun(Entry* entry) {
  // A run that falls due while the previous run of the same job is still
  // going is skipped: the jobs rewrite whole files, so a second writer
  // would add nothing but contention.
  if (entry->running) return;
  Run& run = runs_.emplace_back();
  Run* r = &run;
  entry->running = true;
  try {
    run.thread = std::thread([this, entry, r] {
      ::pthread_setname_np(::pthread_self(), "sa-cron-job");
      try {
        entry->job();
      } catch (...) {
        // Jobs report their own failures; an escaping exception must not
        // end the process.
      }
      std::lock_guard guard(mu_);
      entry->running = false;
      r->done = true;
    });
  } catch (const std::system_error&) {
    // No thread to be had: this run is lost, the next one tries again.
    runs_.pop_back();
    entry->running = false;
  }
}

void Scheduler::ReapFinishedRuns(std::unique_lock<std::mutex>& lock) {
  std::list<Run> finished;
  for (auto it = runs_.begin(); it != runs_.end();) {
    auto cur = it++;
    if (cur->done) finished.splice(finished.end(), runs_, cur);
  }
  if (finished.empty()) return;
  lock.unlock();
  for (Run& r : finished) {
    if (r.thread.joinable()) r.thread.join();
  }
  lock.lock();
}

std::unique_ptr<Scheduler> newCronWithSeconds() { return std::make_unique<Scheduler>(SystemClock()); }

errors::Error addPageJobs(Scheduler* scheduler, const std::string& nginx_root) {
  if (Error err = scheduler->AddFunc("0/30 * * * * ?", [nginx_root] { checkAndUpdateForbiddenPage(nginx_root); })) {
    return err;
  }
  return scheduler->AddFunc("0/5 * * * * ?", [nginx_root] {
    checkAndUpdateChallengePage(nginx_root);
    health::Schedule().Beat();
  });
}

void removeStalePageFiles(const std::string& nginx_root) {
  std::vector<std::string> removed;
  std::vector<Error> failures;
  utils::Directory dir;
  if (!utils::Directory::Open(utils::Join(nginx_root, "challenge_pages"), &dir)) {
    dir.RemoveTemporaryFiles({".tmp.challenge.html."}, &removed, &failures);
  }
  if (!utils::Directory::Open(utils::Join(nginx_root, "forbidden_pages"), &dir)) {
    dir.RemoveTemporaryFiles({".tmp.default_forbidden_page.html."}, &removed, &failures);
  }
  for (const auto& path : removed) logger->Infof("Removed stale temporary file {}", path);
  for (const auto& err : failures) logger->Error(err);
}

errors::Error StartCron(const std::string& nginx_root, const std::vector<Job>& extra) {
  // The daemon's schedule runs until the process ends; it is never stopped,
  // so the scheduler is deliberately kept for the life of the process.
  static std::mutex mu;
  static Scheduler* cronInstance = nullptr;
  std::lock_guard lock(mu);
  if (cronInstance != nullptr) return errors::New("cron already started");
  removeStalePageFiles(nginx_root);
  std::unique_ptr<Scheduler> scheduler = newCronWithSeconds();
  if (Error err = addPageJobs(scheduler.get(), nginx_root)) return err;
  for (const Job& job : extra) {
    if (Error err = scheduler->AddFunc(job.spec, job.run)) return err;
  }
  health::Schedule().Beat();
  if (Error err = scheduler->Start()) return err;
  cronInstance = scheduler.release();
  return {};
}

}  // namespace siteagent::cron
