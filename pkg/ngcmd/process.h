// The process runner under the nginx commands: runs one program to its end
// and collects what it printed. The program is looked up in PATH (a name
// with a slash is used as it is); it inherits the environment and working
// directory, reads standard input from /dev/null and writes standard output
// and standard error into one pipe, so the output keeps the order in which it
// was written. The child runs in a process group of its own with a clean
// signal mask and default signal dispositions, and gets no descriptor but
// 0, 1 and 2. The wait is bounded: when the time-out passes, the whole
// process group is killed (SIGKILL) and reaped.
//
// A StopDeadline given in the options cuts the wait shorter once the daemon
// stops: a run under way when it passes (or started after) is killed the
// same way.
//
// Error texts, as management servers know them, and their kinds
// (errors::Kind), on which callers decide:
//   exec: "nginx": executable file not found in $PATH     kNotStarted
//   fork/exec /path/to/prog: permission denied            kNotStarted
//   exit status 1                                         kExited, code 1
//   signal: killed                                        kSignalled, code 9
//   nginx -t timed out after 120s                         kTimedOut
//   nginx -t stopped after 2.5s: the daemon is shutting down   kStopped
// A failure to make the output pipe is kNotStarted too; one to wait for or
// read from a started child is kOther.
//
// Thread-compatible: concurrent runs are independent (each owns its pipe and
// child); the child is always reaped before Run returns.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "pkg/ngcmd/ngcmd.h"
#include "lib/errors/errors.h"

namespace siteagent::ngcmd {

// The end of the daemon's stop budget for nginx runs: none until Start,
// then fixed by the first Start. Thread-safe (the signal watcher starts it
// while the serving thread reads it).
class StopDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  void Start(Clock::duration budget) {
    Clock::rep none = kNone;
    at_.compare_exchange_strong(none, (Clock::now() + budget).time_since_epoch().count());
  }
  bool started() const { return at_.load() != kNone; }
  // Clock::time_point::max() until Start.
  Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load())); }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> at_{kNone};
};

struct RunOptions {
  std::chrono::milliseconds timeout{kDefaultNginxTimeout};
  const StopDeadline* stop = nullptr;  // not owned; may be null
};

// Runs `program` with `args` (not counting the program name itself). *output
// receives everything the program printed, also when the run fails.
errors::Error Run(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options, std::string* output);

// "120s", "250ms", "1.5s": a duration as the error texts give it.
std::string DurationText(std::chrono::milliseconds d);

// The PATH lookup Run uses: the absolute or relative path of an executable
// regular file, or the "executable file not found" error.
errors::Error LookPath(const std::string& program, std::string* path);

}  // namespace siteagent::ngcmd
