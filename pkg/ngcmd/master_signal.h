// The reload signal goes to nginx's master itself, and only to it: the
// process of the pid file is opened first (a pidfd, so that a pid reused
// later cannot be hit) and then checked to be owned by root, titled
// "nginx: master process ...", and to have worker processes. A master that
// seems to have started after its pid file was written is only warned
// about: a wall clock stepped forward since nginx started gives the same
// look.
//
// Error texts and kinds of OpenMaster, on which the reload decides:
//   nginx: [alert] kill(<pid>, 1) failed (3: No such process)\n: exit status 1
//       kNoMaster: the process is gone (what `nginx -s reload` says)
//   nginx: [alert] process <pid> of the pid file "<path>" is not nginx's master
//   process: <why>; no reload signal sent
//       kNotMaster
//   pidfd_open <pid>: <errno text>                kNotConfirmed
// Pure functions and a stateless opener: safe on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/ngcmd/process_table.h"

namespace siteagent::ngcmd {

// Why `info` (with `children`), the process of the pid file, is not nginx's
// master (root, titled "nginx: master process", with a worker); empty when
// it is.
std::string NotMasterBecause(const ProcessInfo& info, const std::vector<Process>& children);

// Whether the process seems to have started after its pid file was written
// (beyond one clock tick). Only a warning: a wall clock stepped forward since
// nginx started gives the same look.
bool StartedAfterPidFile(const ProcessInfo& info, std::chrono::system_clock::time_point pid_file_written);

// Whether a child of the master is one of its workers, and whether such a
// worker got the order to stop (it has closed its listening sockets).
bool IsWorker(const Process& p);
bool IsShuttingDown(const Process& p);
// Whether a title is that of nginx's master.
bool HasMasterTitle(const ProcessInfo& info);

// The process `master` of `pid_file` (written at `pid_file_written`),
// opened and checked to be nginx's master; see above for the errors.
std::expected<std::unique_ptr<ProcessHandle>, errors::Error> OpenMaster(
    ProcessTable& processes, pid_t master, const std::string& pid_file,
    std::chrono::system_clock::time_point pid_file_written);

// What `nginx -s reload` says when the pid file's process does not exist
// (kind kNoMaster).
errors::Error NoSuchProcess(pid_t pid);

// The process `pid` held by a pidfd (pidfd_open(2), close-on-exec); its
// signals go through pidfd_send_signal(2). Errors as ProcessTable::Open.
std::expected<std::unique_ptr<ProcessHandle>, errors::Error> OpenPidfd(pid_t pid);

}  // namespace siteagent::ngcmd
