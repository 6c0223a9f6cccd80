/*
 * Tracks, for each named piece of long-lived work, a deadline in steady-clock nanoseconds by which
 * its next beat must come. Beat, Waiting and Allow move that deadline through Due, Overdue
 * compares it with a given time, and Stuck reports each late one of the two process-wide
 * heartbeats. INT64_MAX in due_ means no deadline. Tests can swap the clock with SetClockForTest
 * and freeze a deadline with Hold.
 */
#include "lib/health/health.h"

#include <fmt/format.h>

namespace siteagent::health {
namespace {

std::atomic<Clock::time_point (*)()> test_clock{nullptr};

int64_t Ns(Clock::time_point t) {
  // Maps the Waiting sentinel to INT64_MAX, the value Overdue treats as no deadline.
  if (t == Clock::time_point::max()) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Heartbeat::SetClockForTest(Clock::time_point (*now)()) { test_clock.store(now); }

Clock::time_point Heartbeat::Now() {
  auto* now = test_clock.load();
  return now != nullptr ? now() : Clock::now();
}

void Heartbeat::Due(Clock::time_point due) {
  // While held, every Due call is dropped, so Beat, Waiting and Allow leave alone the deadline
  // that Hold set.
  if (held_.load(std::memory_order_relaxed)) return;
  due_.store(Ns(due), std::memory_order_relaxed);
}

void Heartbeat::Hold(bool held) {
  if (held == held_.load()) return;
  if (held) {
    // The deadline is stored before held_ is set. It is one bound from now, read through Now so
    // that a test clock applies.
    due_.store(Ns(Now() + bound()));
    held_.store(true);
  } else {
    held_.store(false);
  }
}

std::optional<Clock::duration> Heartbeat::Overdue(Clock::time_point now) const {
  const int64_t due = due_.load(std::memory_order_relaxed);
  const int64_t at = Ns(now);
  if (due == INT64_MAX || at <= due) return std::nullopt;
  // Adding the bound back gives the time since the beat that set the deadline. With bound 10 s, a
  // beat at 0 and now at 11 s, the result is 1 s + 10 s = 11 s.
  return std::chrono::nanoseconds(at - due) + bound();
}

Heartbeat& Stream() {
  // The heartbeat is never deleted, so the reference stays valid while static objects are
  // destroyed at exit.
  static Heartbeat* const beat = new Heartbeat("stream", std::chrono::seconds(120));
  return *beat;
}

Heartbeat& Schedule() {
  static Heartbeat* const beat = new Heartbeat("schedule", std::chrono::seconds(30));
  return *beat;
}

std::vector<std::string> Stuck(Clock::time_point now) {
  std::vector<std::string> out;
  for (Heartbeat* beat : {&Stream(), &Schedule()}) {
    if (auto late = beat->Overdue(now)) {
      // Example: a stream beat at 0 with bound 120 s, checked at 125 s, gives "stream (no beat for
      // 125s, bound 120s)". The seconds are truncated.
      out.push_back(fmt::format("{} (no beat for {}s, bound {}s)", beat->name(),
                                std::chrono::duration_cast<std::chrono::seconds>(*late).count(),
                                std::chrono::duration_cast<std::chrono::seconds>(beat->bound()).count()));
    }
  }
  return out;
}

}  // namespace siteagent::health
