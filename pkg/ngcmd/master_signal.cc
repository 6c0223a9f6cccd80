#include "pkg/ngcmd/master_signal.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/log/log.h"
#include "utils/fd.h"

namespace siteagent::ngcmd {
namespace {

log::Logger* const logger = log::GetLogger("ngcmd");

using errors::Error;

constexpr std::string_view kWorkerTitle = "nginx: worker process";
constexpr std::string_view kMasterTitle = "nginx: master process";
// A process start is known to a clock tick; a file's modification time is
// taken from a clock that may lag by a tick of the kernel's own.
constexpr auto kStartSlack = std::chrono::milliseconds(10);

// An errno as the pidfd calls report it: ESRCH means that the process is
// gone.
Error PidfdError(std::string op, int err) {
  return errors::New(err == ESRCH ? errors::Kind::kNoMaster : errors::Kind::kNotConfirmed,
                     fmt::format("{}: {}", op, errors::ErrnoText(err)));
}

class PidfdHandle : public ProcessHandle {
 public:
  explicit PidfdHandle(utils::UniqueFd fd) : fd_(std::move(fd)) {}
  Error Signal(int sig) override {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0) {
      return PidfdError("pidfd_send_signal", errno);
    }
    return {};
  }

 private:
  utils::UniqueFd fd_;
};

}  // namespace

bool IsWorker(const Process& p) { return p.title.starts_with(kWorkerTitle); }
bool IsShuttingDown(const Process& p) { return p.title.ends_with(" is shutting down"); }
bool HasMasterTitle(const ProcessInfo& info) { return info.title.starts_with(kMasterTitle); }

std::string NotMasterBecause(const ProcessInfo& info, const std::vector<Process>& children) {
  if (info.uid != 0) return fmt::format("it runs as user {}, not root", info.uid);
  if (!HasMasterTitle(info)) return fmt::format("its title is \"{}\"", info.title);
  if (std::none_of(children.begin(), children.end(), IsWorker)) return "it has no worker processes";
  return {};
}

bool StartedAfterPidFile(const ProcessInfo& info, std::chrono::system_clock::time_point pid_file_written) {
  return info.started > pid_file_written + ClockTick() + kStartSlack;
}

Error NoSuchProcess(pid_t pid) {
  return errors::New(errors::Kind::kNoMaster,
                     fmt::format("nginx: [alert] kill({}, {}) failed ({}: {})\n: exit status 1", pid, SIGHUP, ESRCH,
                                 ::strerror(ESRCH)));
}

std::expected<std::unique_ptr<ProcessHandle>, Error> OpenPidfd(pid_t pid) {
  // pidfd_open(2) gives a close-on-exec descriptor.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::unexpected(PidfdError(fmt::format("pidfd_open {}", pid), errno));
  return std::make_unique<PidfdHandle>(utils::UniqueFd(static_cast<int>(fd)));
}

std::expected<std::unique_ptr<ProcessHandle>, Error> OpenMaster(ProcessTable& processes, pid_t master,
                                                                const std::string& pid_file,
                                                                std::chrono::system_clock::time_point pid_file_written) {
  auto handle = processes.Open(master);
  if (!handle) {
    if (handle.error().kind() == errors::Kind::kNoMaster) return std::unexpected(NoSuchProcess(master));
    return handle;
  }
  // Checked on the open process: the pid cannot be taken by another one
  // between this check and the signal.
  auto info = processes.Describe(master);
  auto children = processes.ChildrenOf(master);
  if (!info || !children) return std::unexpected(NoSuchProcess(master));
  if (std::string why = NotMasterBecause(*info, *children); !why.empty()) {
    return std::unexpected(errors::New(
        errors::Kind::kNotMaster,
        fmt::format("nginx: [alert] process {} of the pid file \"{}\" is not nginx's master process: {}; no reload "
                    "signal sent",
                    master, pid_file, why)));
  }
  if (StartedAfterPidFile(*info, pid_file_written)) {
    // A process start time is read on the boot clock and turned into wall
    // time with today's offset: a clock stepped forward since nginx started
    // makes the master look younger than its pid file. What it is (root,
    // nginx's master title, workers) was checked above, so it is signalled.
    logger->Warnf("nginx master process {} seems to have started after its pid file {} was written; "
                  "the system clock may have been stepped",
                  master, pid_file);
  }
  return handle;
}

}  // namespace siteagent::ngcmd
