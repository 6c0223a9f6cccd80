// Heartbeats of the daemon's long-lived work, for /healthz: the thread
// serving the stream and the page schedule each beat one. A heartbeat is
// stuck when no beat came within its bound; while its thread waits on
// something outside the daemon (the management server, the pause between
// connections) it counts as beating, and an nginx run may take its own
// time limit (Allow).
//
// Thread-safety: every call may run on any thread; a beat is two relaxed
// atomic stores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace siteagent::health {

using Clock = std::chrono::steady_clock;

class Heartbeat {
 public:
  Heartbeat(std::string name, Clock::duration bound) : name_(std::move(name)), bound_(bound) {}

  const std::string& name() const { return name_; }
  Clock::duration bound() const { return bound_.load(std::memory_order_relaxed); }
  void set_bound(Clock::duration bound) { bound_.store(bound, std::memory_order_relaxed); }

  // The work moved on: the next beat is due within the bound.
  void Beat() { Due(Now() + bound()); }
  // The thread waits on something outside the daemon: no beat is due until
  // the next Beat.
  void Waiting() { Due(Clock::time_point::max()); }
  // The work may take `d` (an nginx run's time limit) before its next beat,
  // and the bound after that.
  void Allow(Clock::duration d) { Due(Now() + d + bound()); }

  // How long the beat is overdue at `now`; nothing while it is not.
  std::optional<Clock::duration> Overdue(Clock::time_point now) const;

  // Tests: while held, beats are ignored and the heartbeat is due one bound
  // after the hold began; Hold(false) lets the next beat count again.
  void Hold(bool held);
  bool held() const { return held_.load(); }

  // Tests: the clock beats are read against (nullptr: steady_clock).
  static void SetClockForTest(Clock::time_point (*now)());
  static Clock::time_point Now();

 private:
  void Due(Clock::time_point due);

  const std::string name_;
  std::atomic<Clock::duration> bound_;
  std::atomic<int64_t> due_{INT64_MAX};  // steady-clock nanoseconds; max: waiting
  std::atomic<bool> held_{false};
};

// The daemon's two heartbeats.
// The thread serving the stream: beats when it takes up an event and after
// each nginx run; waits while it reads the stream or pauses between
// connections. Its bound covers writing a large batch's files.
Heartbeat& Stream();
// The page schedule: beats at every run of the challenge page job (every
// 5 s).
Heartbeat& Schedule();

// The heartbeats that are overdue at `now`, as "<name> (no beat for <n>s)";
// empty when all beat.
std::vector<std::string> Stuck(Clock::time_point now = Heartbeat::Now());

}  // namespace siteagent::health
