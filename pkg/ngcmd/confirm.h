// Confirmation that the running nginx took a reload. `nginx -s reload` only
// says that the signal was sent; the master then parses the configuration
// again and, when it can apply it (bind its ports, open its files), starts a
// new generation of worker processes; when it cannot, it writes [emerg]
// lines to its error log and keeps the old workers.
//
// ReloadConfirmer takes a snapshot before the signal (the master's pid from
// nginx's pid file, the pids of its workers, the size of its error log) and
// afterwards polls until a worker appears that was not there before
// (success), the master writes an [emerg], [alert] or [crit] line of its own
// pid (failure, with those lines, each message once, collected until the
// master's log has been quiet for `quiet`: it retries a failed bind() for
// two seconds), or the time-out passes (failure). An
// error log that cannot be read proves nothing: the workers decide alone. A
// master without workers before the signal cannot be confirmed.
//
// The parts it is made of, each in its own file:
//   nginx_paths.h     the pid file and error log, from nginx.conf and `nginx -V`
//   process_table.h   the process table (/proc) that it polls
//   error_log.h       the master's lines in the error log
//   master_signal.h   the reload signal, sent only to nginx's master
//
// While it waits, the confirmation looks at the master's children through
// ProcessTable::ChildrenHint, which is cheap, every `poll`; only when that
// look shows the new generation running alone does it scan the process
// table (ChildrenOf), whose answer decides, so a child missing from the
// cheap look can only delay an answer, never make one. Without the cheap
// look every poll scans, and a scan is repeated no sooner than four times
// its own duration later.
//
// Not thread-safe: one reload at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lib/errors/errors.h"
#include "pkg/ngcmd/error_log.h"
#include "pkg/ngcmd/master_signal.h"
#include "pkg/ngcmd/ngcmd.h"
#include "pkg/ngcmd/nginx_paths.h"
#include "pkg/ngcmd/process_table.h"

namespace siteagent::ngcmd {

// What the confirmation saw before the signal.
struct ReloadSnapshot {
  pid_t master = 0;
  std::string pid_file;
  std::chrono::system_clock::time_point pid_file_written;
  // What `nginx -s reload` says when the pid file names no process to
  // signal: set with `problem` in those cases.
  errors::Error no_master;
  std::set<pid_t> workers;
  std::string log_path;               // empty: no log to watch
  std::optional<uint64_t> log_size;   // nothing: the log could not be read
  errors::Error problem;              // why this reload cannot be confirmed
};

class ReloadConfirmer {
 public:
  using PathSource = std::function<errors::Error(NginxPaths*)>;

  ReloadConfirmer(PathSource paths, std::shared_ptr<ProcessTable> processes, std::shared_ptr<LogReader> logs,
                  std::chrono::milliseconds timeout,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(2),
                  std::chrono::milliseconds quiet = std::chrono::seconds(1));

  // The host's nginx: paths from NginxPathCache, /proc and the log files.
  static std::shared_ptr<ReloadConfirmer> ForHost(const Options& nginx, std::chrono::milliseconds timeout);

  // Learns nginx's paths now (`nginx -V` runs once), so that the first
  // reload does not; a failure is tried again at the next snapshot.
  void LearnPaths();
  // Before the signal. A master that has no workers yet (nginx just
  // started) is given up to the time-out to start them.
  ReloadSnapshot Before();
  // Sends SIGHUP to the master of `before` when it is nginx's master (see
  // master_signal.h); the error tells that nothing was sent: kind kNoMaster
  // (no process to signal, with the text `nginx -s reload` gives),
  // kNotMaster (the process is not nginx's master) or kNotConfirmed (it
  // could not be checked).
  errors::Error Signal(const ReloadSnapshot& before);
  // After a reload signal that was sent: empty when a new worker
  // generation runs, else "nginx did not apply the configuration: <why>".
  // Once new workers run, it waits (within the time-out) until none of the
  // old ones still takes connections ("worker process is shutting down",
  // or gone), so that a request sent after the answer meets the new
  // configuration. *kept_old (when given) is true only when the master
  // refused: it wrote [emerg]/[alert]/[crit] lines of its own, no new
  // worker appeared, and once its log was quiet every old worker still took
  // connections: nginx runs what it ran before the signal. The error's kind
  // is kMasterRefused when the master wrote such lines and kept its old
  // generation (or started a new one all the same), else kNotConfirmed.
  errors::Error After(const ReloadSnapshot& before, bool* kept_old = nullptr);

 private:
  // The snapshot's workers, waiting up to the time-out for the first ones
  // of a master that has just started.
  void SnapshotWorkers(ReloadSnapshot* snap);

  PathSource paths_;
  std::shared_ptr<ProcessTable> processes_;
  std::shared_ptr<LogReader> logs_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds poll_;
  std::chrono::milliseconds quiet_;
};

}  // namespace siteagent::ngcmd
