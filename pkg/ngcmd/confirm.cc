#include "pkg/ngcmd/confirm.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/ngcmd/process.h"
#include "utils/file.h"

namespace siteagent::ngcmd {
namespace {

using errors::Error;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotAppliedHead = "nginx did not apply the configuration";
constexpr std::string_view kNotApplied = "nginx did not apply the configuration: ";
// While waiting, the process table is scanned at least this often, even
// when the cheap look at the master's children shows nothing new.
constexpr auto kScanAtLeastEvery = std::chrono::milliseconds(100);
// A scan is repeated no sooner than this many times its own duration later.
constexpr int kScanSpacing = 4;

// A reload that no new worker generation confirmed, for `why`.
Error NotConfirmed(std::string_view why) {
  return errors::New(errors::Kind::kNotConfirmed, fmt::format("{}{}", kNotApplied, why));
}
Error NotConfirmed(const Error& why) {
  return errors::WithKind(errors::Wrap(why, kNotAppliedHead),
                          errors::Kind::kNotConfirmed);
}

// The master's worker processes; *accepting (when given) receives those of
// them that are not shutting down.
std::optional<std::set<pid_t>> Workers(ProcessTable& processes, pid_t master, std::set<pid_t>* accepting = nullptr) {
  auto children = processes.ChildrenOf(master);
  if (!children) return std::nullopt;
  std::set<pid_t> workers;
  for (const Process& p : *children) {
    if (!IsWorker(p)) continue;
    workers.insert(p.pid);
    if (accepting != nullptr && !IsShuttingDown(p)) accepting->insert(p.pid);
  }
  return workers;
}

// The master's reason for a failed reload: its lines, each message (the
// line without its time) once, after kNotApplied.
class MasterReason {
 public:
  // Takes `lines`; true when there were any.
  bool Add(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (!seen_.insert(line.substr(std::min<size_t>(20, line.size()))).second) continue;
      if (any_) text_ += "\n";
      text_ += line;
      any_ = true;
    }
    return !lines.empty();
  }
  bool empty() const { return !any_; }
  Error As(errors::Kind kind) const { return errors::New(kind, text_); }

 private:
  std::set<std::string> seen_;
  std::string text_{kNotApplied};
  bool any_ = false;
};

// One wait after a reload signal: the polling of ReloadConfirmer::After.
class ReloadWait {
 public:
  ReloadWait(ProcessTable& processes, LogReader* logs, const ReloadSnapshot& before, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll, std::chrono::milliseconds quiet)
      : processes_(processes),
        before_(before),
        log_(logs, before.log_path, before.log_size, before.master),
        timeout_(timeout),
        poll_(poll),
        quiet_(quiet) {}

  Error Run(bool* kept_old) {
    const auto deadline = Clock::now() + timeout_;
    auto scanned = Clock::now();
    for (;;) {
      reason_.Add(log_.NewErrors());
      if (!reason_.empty()) return Refused(kept_old);
      // The scan below decides; the cheap look only says when it is worth it.
      if (Clock::now() < deadline && Clock::now() - scanned < kScanAtLeastEvery && !HintSwitched()) {
        std::this_thread::sleep_for(poll_);
        continue;
      }
      const auto scan_start = Clock::now();
      std::set<pid_t> accepting;
      auto workers = Workers(processes_, before_.master, &accepting);
      if (!workers) return NotConfirmed(fmt::format("nginx master process {} is gone", before_.master));
      if (Renewed(*workers, accepting, deadline)) {
        // Lines written just before the new workers started.
        reason_.Add(log_.NewErrors());
        return reason_.empty() ? Error{} : reason_.As(errors::Kind::kMasterRefused);
      }
      if (Clock::now() >= deadline) {
        return NotConfirmed(fmt::format("no new worker processes within {}", DurationText(timeout_)));
      }
      scanned = Clock::now();
      std::this_thread::sleep_for(std::max<Clock::duration>(poll_, kScanSpacing * (scanned - scan_start)));
    }
  }

 private:
  // Whether a new generation runs and no old worker still takes
  // connections. Until an old worker starts shutting down it may still take
  // a connection with the old configuration; one that never does by the
  // deadline does not undo the reload: the new generation runs.
  bool Renewed(const std::set<pid_t>& workers, const std::set<pid_t>& accepting, Clock::time_point deadline) const {
    const bool renewed =
        std::any_of(workers.begin(), workers.end(), [&](pid_t w) { return !before_.workers.contains(w); });
    const bool old_accepting =
        std::any_of(accepting.begin(), accepting.end(), [&](pid_t w) { return before_.workers.contains(w); });
    return renewed && (!old_accepting || Clock::now() >= deadline);
  }

  // Whether the cheap look (ChildrenHint) shows a worker that was not there
  // before and no old one taking connections; true when there is no such
  // look, so that the scan decides.
  bool HintSwitched() {
    auto children = processes_.ChildrenHint(before_.master);
    if (!children) return true;
    bool renewed = false;
    for (const Process& p : *children) {
      if (!IsWorker(p)) continue;
      if (!before_.workers.contains(p.pid)) {
        renewed = true;
      } else if (!IsShuttingDown(p)) {
        return false;  // an old worker still takes connections
      }
    }
    return renewed;
  }

  // The master wrote lines of its own. It may still be at it (it tries
  // bind() five times, half a second apart): the reason is complete when its
  // log has been quiet for a while or it has given up on the ports. Then a
  // next reload starts clean.
  Error Refused(bool* kept_old) {
    auto quiet_since = Clock::now();
    const auto give_up = Clock::now() + timeout_;
    while (!log_.bind_given_up() && Clock::now() - quiet_since < quiet_ && Clock::now() < give_up) {
      std::this_thread::sleep_for(poll_);
      if (reason_.Add(log_.NewErrors())) quiet_since = Clock::now();
    }
    const bool old_kept = OldGenerationKept();
    if (kept_old != nullptr) *kept_old = old_kept;
    // Lines of its own and its old generation still at work: the master
    // refused this configuration. Otherwise what it runs is not known.
    return reason_.As(old_kept ? errors::Kind::kMasterRefused : errors::Kind::kNotConfirmed);
  }

  // Whether the master's workers are exactly its old ones, all still taking
  // connections.
  bool OldGenerationKept() {
    std::set<pid_t> accepting;
    auto workers = Workers(processes_, before_.master, &accepting);
    return workers &&
           std::all_of(workers->begin(), workers->end(), [&](pid_t w) { return before_.workers.contains(w); }) &&
           std::all_of(before_.workers.begin(), before_.workers.end(),
                       [&](pid_t w) { return accepting.contains(w); });
  }

  ProcessTable& processes_;
  const ReloadSnapshot& before_;
  MasterLogFollower log_;
  MasterReason reason_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds poll_;
  const std::chrono::milliseconds quiet_;
};

std::chrono::system_clock::time_point ModifiedAt(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

ReloadConfirmer::ReloadConfirmer(PathSource paths, std::shared_ptr<ProcessTable> processes,
                                 std::shared_ptr<LogReader> logs, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds poll, std::chrono::milliseconds quiet)
    : paths_(std::move(paths)),
      processes_(std::move(processes)),
      logs_(std::move(logs)),
      timeout_(timeout),
      poll_(poll),
      quiet_(quiet) {}

std::shared_ptr<ReloadConfirmer> ReloadConfirmer::ForHost(const Options& nginx, std::chrono::milliseconds timeout) {
  auto cache = std::make_shared<NginxPathCache>(nginx);
  return std::make_shared<ReloadConfirmer>([cache](NginxPaths* paths) { return cache->Get(paths); },
                                           std::make_shared<ProcProcessTable>(),
                                           std::make_shared<FileLogReader>(), timeout);
}

void ReloadConfirmer::LearnPaths() {
  NginxPaths paths;
  paths_(&paths).IgnoreError();
}

ReloadSnapshot ReloadConfirmer::Before() {
  ReloadSnapshot snap;
  NginxPaths paths;
  if (Error err = paths_(&paths)) {
    snap.problem = errors::WithKind(errors::Wrap(err, "cannot find nginx's pid file"), errors::Kind::kNoMaster);
    snap.no_master = snap.problem;
    return snap;
  }
  snap.pid_file = paths.pid_file;
  snap.log_path = paths.error_log;
  if (!snap.log_path.empty()) snap.log_size = logs_->Size(snap.log_path);

  // `nginx -s reload` answers these cases with its own lines and exit
  // status 1; the same text is kept for them.
  auto no_master = [&](const std::string& line) {
    snap.no_master = errors::New(errors::Kind::kNoMaster, fmt::format("nginx: {}\n: exit status 1", line));
    snap.problem = errors::Errorf("no nginx master process (pid file {})", paths.pid_file);
  };
  struct stat st {};
  if (::stat(paths.pid_file.c_str(), &st) != 0) {
    const int err = errno;
    no_master(fmt::format("[error] open() \"{}\" failed ({}: {})", paths.pid_file, err, ::strerror(err)));
    return snap;
  }
  snap.pid_file_written = ModifiedAt(st);
  std::string pid_text;
  if (Error err = utils::ReadFile(paths.pid_file, &pid_text)) {
    no_master(fmt::format("[error] open() \"{}\" failed: {}", paths.pid_file, err));
    return snap;
  }
  const std::optional<pid_t> master = ParsePid(pid_text);
  if (!master) {
    std::string_view shown = pid_text;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
    no_master(fmt::format("[error] invalid PID number \"{}\" in \"{}\"", shown, paths.pid_file));
    return snap;
  }
  snap.master = *master;
  SnapshotWorkers(&snap);
  return snap;
}

void ReloadConfirmer::SnapshotWorkers(ReloadSnapshot* snap) {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    auto workers = Workers(*processes_, snap->master);
    if (!workers) {
      snap->no_master = NoSuchProcess(snap->master);
      snap->problem = errors::Errorf("nginx master process {} is not running (pid file {})", snap->master,
                                     snap->pid_file);
      return;
    }
    if (!workers->empty()) {
      snap->workers = std::move(*workers);
      return;
    }
    // Only a master that has just started is worth the wait.
    auto info = processes_->Describe(snap->master);
    if (Clock::now() >= deadline || !info || !HasMasterTitle(*info)) break;
    std::this_thread::sleep_for(poll_);
  }
  snap->problem = errors::Errorf("nginx master process {} has no worker processes to compare with", snap->master);
}

Error ReloadConfirmer::Signal(const ReloadSnapshot& before) {
  if (before.no_master) return before.no_master;
  auto handle = OpenMaster(*processes_, before.master, before.pid_file, before.pid_file_written);
  if (!handle) return handle.error();
  if (before.problem) return NotConfirmed(before.problem);
  return (*handle)->Signal(SIGHUP);
}

Error ReloadConfirmer::After(const ReloadSnapshot& before, bool* kept_old) {
  if (kept_old != nullptr) *kept_old = false;
  if (before.problem) return NotConfirmed(before.problem);
  return ReloadWait(*processes_, logs_.get(), before, timeout_, poll_, quiet_).Run(kept_old);
}

}  // namespace siteagent::ngcmd
