// The processes that the reload confirmation looks at: who a process is
// (owner, title, start), its children, and a handle that signals it. The
// table is an interface so that tests can play a master and its workers;
// ProcProcessTable is the host's, read from /proc.
//
// Nothing here is cached: every call reads the system anew. ProcProcessTable
// holds no state and is safe on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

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
  // Sends `sig`. Kind kNoMaster when the process has gone away (it took no
  // signal), else kNotConfirmed.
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
  // Opens the process `pid`. The error's kind is kNoMaster when there is no
  // such process, else kNotConfirmed ("pidfd_open <pid>: <errno text>").
  virtual std::expected<std::unique_ptr<ProcessHandle>, errors::Error> Open(pid_t pid) = 0;
};

// The host's processes, from /proc, opened with pidfd_open(2) (see
// master_signal.h). ChildrenOf reads every process's stat; ChildrenHint
// reads the kernel's list of the children of the main thread
// (/proc/<pid>/task/<pid>/children, which kernels built without
// CONFIG_PROC_CHILDREN lack) and their titles.
class ProcProcessTable : public ProcessTable {
 public:
  std::optional<std::vector<Process>> ChildrenOf(pid_t pid) override;
  std::optional<std::vector<Process>> ChildrenHint(pid_t pid) override;
  std::optional<ProcessInfo> Describe(pid_t pid) override;
  std::expected<std::unique_ptr<ProcessHandle>, errors::Error> Open(pid_t pid) override;
};

// A pid as a pid file or /proc writes it: up to nine digits, blanks and
// line ends around them ignored; nothing for anything else and for 0.
std::optional<pid_t> ParsePid(std::string_view text);

// The length of one clock tick (the kernel's USER_HZ), to which a process's
// start is known.
std::chrono::nanoseconds ClockTick();

}  // namespace siteagent::ngcmd
