// Daemon control: the shutdown signals and the connection loop.
//
// SIGINT and SIGTERM are blocked in the main thread before any other thread
// starts, so every thread (the scheduler's and gRPC's included) inherits
// the mask and the signals are taken only by the SignalWatcher's sigwait,
// which cancels the shutdown token. The loop checks the token before every
// connection attempt and during the pause between attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "lib/errors/errors.h"
#include "utils/cancel.h"

namespace siteagent::app {

// Blocks SIGINT and SIGTERM in the calling thread; threads it starts later
// inherit the mask.
errors::Error BlockShutdownSignals();

// Ignores SIGPIPE for the whole process: a write to a pipe or socket whose
// reader went away (a log shipper that restarts, `| head`) fails with EPIPE
// instead of ending the daemon, and a failed log write is ignored. Children
// started by the nginx runner get the default disposition back.
errors::Error IgnoreSigpipe();

// Waits on a thread of its own for the first SIGINT or SIGTERM and cancels
// the token; later signals have no further effect (they stay blocked).
// Both signals must already be blocked in the constructing thread.
class SignalWatcher {
 public:
  explicit SignalWatcher(utils::CancelToken* token);
  // Wakes the watcher (a SIGTERM aimed at its thread) if no signal came
  // yet, and joins it.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // The signal that arrived; 0 while none did.
  int signal() const { return signal_.load(); }

 private:
  std::atomic<int> signal_{0};
  std::thread thread_;
};

// The pause between connections is drawn anew each time, uniformly from
// [kReconnectPauseMin, kReconnectPauseMax], so that agents that lost their
// server together do not all come back at the same instant.
inline constexpr std::chrono::milliseconds kReconnectPauseMin{4000};
inline constexpr std::chrono::milliseconds kReconnectPauseMax{6000};

// Draws reconnect pauses in whole milliseconds. The default seed comes from
// getrandom(), so two agents draw different sequences; a given seed
// repeats its sequence. Not thread-safe.
class RandomPause {
 public:
  RandomPause();
  explicit RandomPause(uint64_t seed);
  std::chrono::milliseconds operator()();

 private:
  std::mt19937_64 engine_;
  std::uniform_int_distribution<int64_t> ms_{kReconnectPauseMin.count(), kReconnectPauseMax.count()};
};

// A pause as the loop reports it: "4.7s" (tenths of a second, "5s" when
// whole), "250ms" below a second.
std::string PauseText(std::chrono::milliseconds pause);

// How the loop pauses: `next` gives the length of each pause; `wait` waits
// it out, or until the token is cancelled (empty: the token's WaitFor).
// Tests give their own `wait` to see the pauses without sleeping.
struct Pauses {
  std::function<std::chrono::milliseconds()> next;
  std::function<void(std::chrono::milliseconds)> wait;
};

// The connection loop: until the token is cancelled, runs one connection
// with `handle`, logs its error ("Error occurred when handling
// controller: " through the "main" logger), draws the pause, logs
// "reconnecting in <pause>" (INFO, "main") and shows "reconnecting in
// <pause>: <error>" as the service status, then waits the pause or until
// the token is cancelled. The token is checked before every attempt, the
// first included. Returns once it finds the token cancelled.
void runLoop(const std::function<errors::Error()>& handle, utils::CancelToken* token, const Pauses& pauses);

// The same with one fixed pause.
void runLoop(const std::function<errors::Error()>& handle, utils::CancelToken* token,
             std::chrono::steady_clock::duration pause);

}  // namespace siteagent::app
