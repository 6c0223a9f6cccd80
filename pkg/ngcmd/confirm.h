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
// The pid file and error log come from nginx's main configuration (its
// top-level `pid` and `error_log`), else nginx's built-in paths (`nginx -V`,
// run once); NginxPathCache reads nginx.conf again only when it changes.
//
// Signal sends the reload signal (SIGHUP) to the master itself, and only to
// nginx's master: it opens the process of the pid file (a pidfd, so that a
// pid reused later cannot be hit) and then checks that it is owned by root,
// titled "nginx: master process ...", started no later than the pid file
// was written, and has worker processes. Otherwise nothing is signalled and
// the answer is the one `nginx -s reload` gives in that case (a missing or
// empty pid file, a dead pid), or says why the process is not the master.
//
// While it waits, the confirmation looks at the master's children through
// ProcessTable::ChildrenHint, which is cheap, every `poll`; only when that
// look shows the new generation running alone does it scan the process
// table (ChildrenOf), whose answer decides, so a child missing from the
// cheap look can only delay an answer, never make one. Without the cheap
// look every poll scans, and a scan is repeated no sooner than four times
// its own duration later.
//
// The process table and the log reader are interfaces so that tests can
// play a master and its workers. Not thread-safe: one reload at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/ngcmd/ngcmd.h"

namespace siteagent::ngcmd {

// One process: its pid and title (its command line, arguments joined by
// blanks: "nginx: worker process", "nginx: cache manager process").
struct Process {
  pid_t pid = 0;
  std::string title;
};

// Who runs a process and since when.
struct ProcessInfo {
  uid_t uid = 0;       // its effective user
  std::string title;   // as Process::title
  std::chrono::system_clock::time_point started;  // on the wall clock, to a clock tick
};

// One process held open (a pidfd): the pid cannot name another process
// while the handle lives.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual errors::Error Signal(int sig) = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The children of `pid`; nothing when `pid` does not exist.
  virtual std::optional<std::vector<Process>> ChildrenOf(pid_t pid) = 0;
  // The children of `pid` from a cheaper source that may miss one that
  // forks or exits meanwhile; nothing when there is none (the default) or
  // it cannot be read. A hint only: ChildrenOf is the answer.
  virtual std::optional<std::vector<Process>> ChildrenHint(pid_t pid);
  // Owner, title and start of `pid`; nothing when it does not exist.
  virtual std::optional<ProcessInfo> Describe(pid_t pid) = 0;
  // Opens the process `pid`: 0, or the errno (ESRCH: no such process).
  virtual int Open(pid_t pid, std::unique_ptr<ProcessHandle>* handle) = 0;
};

// The host's processes, from /proc, opened with pidfd_open(2). ChildrenOf
// reads every process's stat; ChildrenHint reads the kernel's list of the
// children of the main thread (/proc/<pid>/task/<pid>/children, which
// kernels built without CONFIG_PROC_CHILDREN lack) and their titles.
class ProcProcessTable : public ProcessTable {
 public:
  std::optional<std::vector<Process>> ChildrenOf(pid_t pid) override;
  std::optional<std::vector<Process>> ChildrenHint(pid_t pid) override;
  std::optional<ProcessInfo> Describe(pid_t pid) override;
  int Open(pid_t pid, std::unique_ptr<ProcessHandle>* handle) override;
};

// Why `info` (with `children`), the process of the pid file, is not nginx's
// master (root, titled "nginx: master process", with a worker); empty when
// it is.
std::string NotMasterBecause(const ProcessInfo& info, const std::vector<Process>& children);

// Whether the process seems to have started after its pid file was written
// (beyond one clock tick). Only a warning: a wall clock stepped forward since
// nginx started gives the same look.
bool StartedAfterPidFile(const ProcessInfo& info, std::chrono::system_clock::time_point pid_file_written);

class LogReader {
 public:
  virtual ~LogReader() = default;
  // The size of the file; nothing when it cannot be read.
  virtual std::optional<uint64_t> Size(const std::string& path) = 0;
  // The bytes from `offset` to the end (at most a bounded amount); nothing
  // when the file cannot be read.
  virtual std::optional<std::string> ReadFrom(const std::string& path, uint64_t offset) = 0;
};

class FileLogReader : public LogReader {
 public:
  std::optional<uint64_t> Size(const std::string& path) override;
  std::optional<std::string> ReadFrom(const std::string& path, uint64_t offset) override;
};

// Where the running nginx keeps its pid file and main error log.
struct NginxPaths {
  std::string pid_file;
  std::string error_log;  // empty: not a file (stderr, syslog, memory)
};

// nginx's built-in paths, as `nginx -V` prints its configure arguments.
struct BuildPaths {
  std::string prefix = "/usr/local/nginx/";
  std::string conf_path = "conf/nginx.conf";
  std::string pid_path = "logs/nginx.pid";
  std::string error_log_path = "logs/error.log";
};
BuildPaths ParseBuildPaths(std::string_view version_output);

// The top-level `pid` and first file `error_log` of nginx.conf's text, else
// the built-in ones; relative paths are taken from the prefix.
NginxPaths MainConfPaths(std::string_view conf_text, const BuildPaths& build);

// Runs `nginx -V` once (again after a failure) and reads nginx.conf again
// whenever its modification time or size changes.
class NginxPathCache {
 public:
  explicit NginxPathCache(Options nginx);
  errors::Error Get(NginxPaths* paths);

 private:
  Options nginx_;
  std::optional<BuildPaths> build_;
  std::optional<NginxPaths> paths_;
  int64_t conf_mtime_ns_ = -1;
  int64_t conf_size_ = -1;
};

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
  // above); the error tells that nothing was sent: kind kNoMaster (no
  // process to signal, with the text `nginx -s reload` gives), kNotMaster
  // (the process is not nginx's master) or kNotConfirmed (it could not be
  // checked).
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
  // The master's worker processes; *accepting (when given) receives those
  // of them that are not shutting down.
  std::optional<std::set<pid_t>> Workers(pid_t master, std::set<pid_t>* accepting = nullptr);
  // Whether the cheap look (ChildrenHint) shows a worker that was not there
  // before and no old one taking connections; true when there is no such
  // look, so that the scan decides.
  bool HintSwitched(const ReloadSnapshot& before);
  // The master's [emerg]/[alert]/[crit] lines written since *offset (only
  // complete lines); advances *offset. Sets *bind_given_up when one of them
  // says that the master gave up on its ports.
  std::vector<std::string> MasterErrors(const ReloadSnapshot& before, uint64_t* offset, bool* bind_given_up);

  PathSource paths_;
  std::shared_ptr<ProcessTable> processes_;
  std::shared_ptr<LogReader> logs_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds poll_;
  std::chrono::milliseconds quiet_;
};

}  // namespace siteagent::ngcmd
