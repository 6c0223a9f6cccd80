#include "pkg/ngcmd/confirm.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "lib/log/log.h"
#include "pkg/ngcmd/output.h"
#include "pkg/ngcmd/process.h"
#include "utils/fd.h"
#include "utils/file.h"
#include "utils/text.h"

namespace siteagent::ngcmd {
namespace {

log::Logger* const logger = log::GetLogger("ngcmd");

using errors::Error;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotApplied = "nginx did not apply the configuration: ";

// A reload that no new worker generation confirmed, for `why`.
Error NotConfirmed(std::string_view why) {
  return errors::New(errors::Kind::kNotConfirmed, fmt::format("{}{}", kNotApplied, why));
}

// What `nginx -s reload` says when the pid file's process does not exist.
Error NoSuchProcess(pid_t pid) {
  return errors::New(errors::Kind::kNoMaster,
                     fmt::format("nginx: [alert] kill({}, {}) failed ({}: {})\n: exit status 1", pid, SIGHUP, ESRCH,
                                 ::strerror(ESRCH)));
}
constexpr std::string_view kWorkerTitle = "nginx: worker process";
constexpr std::string_view kMasterTitle = "nginx: master process";
// A process start is known to a clock tick; a file's modification time is
// taken from a clock that may lag by a tick of the kernel's own.
constexpr auto kStartSlack = std::chrono::milliseconds(10);
// The most of an error log read after one signal.
constexpr size_t kMaxLogRead = 1 << 20;
// While waiting, the process table is scanned at least this often, even
// when the cheap look at the master's children shows nothing new.
constexpr auto kScanAtLeastEvery = std::chrono::milliseconds(100);
// A scan is repeated no sooner than this many times its own duration later.
constexpr int kScanSpacing = 4;

bool ParsePid(std::string_view text, pid_t* pid) {
  text = utils::TrimSpace(text);
  if (text.empty() || text.size() > 9) return false;
  pid_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *pid = value;
  return value > 0;
}

bool IsWorker(const Process& p) { return p.title.starts_with(kWorkerTitle); }
// An old worker that got the master's order to stop: it has closed its
// listening sockets.
bool IsShuttingDown(const Process& p) { return p.title.ends_with(" is shutting down"); }

std::string Resolve(const std::string& prefix, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return utils::Join(prefix, path);
}

// The words of one directive at brace depth 0 of an nginx configuration.
// Comments, quotes and escapes are handled as nginx reads them.
std::vector<std::vector<std::string>> TopLevelDirectives(std::string_view text) {
  std::vector<std::vector<std::string>> directives;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  int depth = 0;
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_word && c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      in_word = true;
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        word += text[i];
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      end_word();
    } else if (c == ';') {
      end_word();
      if (depth == 0 && !words.empty()) directives.push_back(std::move(words));
      words.clear();
    } else if (c == '{') {
      end_word();
      words.clear();
      ++depth;
    } else if (c == '}') {
      end_word();
      words.clear();
      if (depth > 0) --depth;
    } else {
      if (c == '\\' && i + 1 < text.size()) ++i;
      word += text[i];
      in_word = true;
    }
  }
  return directives;
}

// A log target that is a file, resolved; empty for stderr, syslog, memory.
std::string LogFile(const std::string& target, const std::string& prefix) {
  if (target == "stderr" || target.starts_with("syslog:") || target.starts_with("memory:")) return {};
  return Resolve(prefix, target);
}

// The title of process `pid` (its command line, arguments joined by
// blanks); empty when it cannot be read (gone, or a zombie).
std::string ReadTitle(pid_t pid) {
  std::string title;
  if (utils::ReadFile(fmt::format("/proc/{}/cmdline", pid), &title).failed()) return {};
  std::replace(title.begin(), title.end(), '\0', ' ');
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title;
}

}  // namespace

// ---------------------------------------------------------------------------
// Process table and log reader of the host

std::optional<std::vector<Process>> ProcessTable::ChildrenHint(pid_t) { return std::nullopt; }

std::optional<std::vector<Process>> ProcProcessTable::ChildrenHint(pid_t pid) {
  std::string list;
  if (utils::ReadFile(fmt::format("/proc/{}/task/{}/children", pid, pid), &list).failed()) return std::nullopt;
  std::vector<Process> children;
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t end = std::min(rest.size(), rest.find(' '));
    pid_t child = 0;
    if (ParsePid(rest.substr(0, end), &child)) children.push_back({child, ReadTitle(child)});
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  return children;
}

std::optional<std::vector<Process>> ProcProcessTable::ChildrenOf(pid_t pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  std::vector<Process> children;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return children;
  std::string stat_text;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(proc.get());
    if (e == nullptr) break;
    pid_t child = 0;
    if (!ParsePid(e->d_name, &child)) continue;
    if (utils::ReadFile(fmt::format("/proc/{}/stat", child), &stat_text).failed()) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const size_t close = stat_text.rfind(')');
    if (close == std::string::npos || close + 4 > stat_text.size()) continue;
    const size_t ppid_start = stat_text.find(' ', close + 2);
    if (ppid_start == std::string::npos) continue;
    const size_t ppid_end = stat_text.find(' ', ppid_start + 1);
    pid_t ppid = 0;
    if (!ParsePid(std::string_view(stat_text).substr(ppid_start + 1, ppid_end - ppid_start - 1), &ppid) ||
        ppid != pid) {
      continue;
    }
    children.push_back({child, ReadTitle(child)});
  }
  return children;
}

namespace {

std::chrono::nanoseconds ClockNow(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class PidfdHandle : public ProcessHandle {
 public:
  explicit PidfdHandle(utils::UniqueFd fd) : fd_(std::move(fd)) {}
  Error Signal(int sig) override {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0) {
      const int err = errno;
      // A master that went away took no signal.
      return errors::New(err == ESRCH ? errors::Kind::kNoMaster : errors::Kind::kNotConfirmed,
                         fmt::format("pidfd_send_signal: {}", errors::ErrnoText(err)));
    }
    return {};
  }

 private:
  utils::UniqueFd fd_;
};

}  // namespace

std::optional<ProcessInfo> ProcProcessTable::Describe(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}", pid);
  struct stat st {};
  std::string stat_text;
  if (::stat(dir.c_str(), &st) != 0 || utils::ReadFile(dir + "/stat", &stat_text).failed()) return std::nullopt;
  ProcessInfo info;
  info.uid = st.st_uid;
  if (utils::ReadFile(dir + "/cmdline", &info.title).ok()) {
    std::replace(info.title.begin(), info.title.end(), '\0', ' ');
    while (!info.title.empty() && info.title.back() == ' ') info.title.pop_back();
  }
  // Field 22, starttime, counts clock ticks since boot; fields are counted
  // after the command name, which may hold blanks and parentheses.
  const size_t close = stat_text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat_text).substr(close + 1);
  uint64_t ticks = 0;
  for (int field = 3; field < 22; ++field) {
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    rest = rest.substr(std::min(rest.size(), rest.find(' ')));
  }
  rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
  rest = rest.substr(0, rest.find(' '));
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    ticks = ticks * 10 + static_cast<uint64_t>(c - '0');
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto since_boot = std::chrono::nanoseconds(static_cast<int64_t>(ticks) * (1000000000 / (hz > 0 ? hz : 100)));
  const auto boot = ClockNow(CLOCK_REALTIME) - ClockNow(CLOCK_BOOTTIME);
  info.started = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(boot + since_boot));
  return info;
}

int ProcProcessTable::Open(pid_t pid, std::unique_ptr<ProcessHandle>* handle) {
  // pidfd_open(2) gives a close-on-exec descriptor.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno;
  *handle = std::make_unique<PidfdHandle>(utils::UniqueFd(static_cast<int>(fd)));
  return 0;
}

std::string NotMasterBecause(const ProcessInfo& info, const std::vector<Process>& children) {
  if (info.uid != 0) return fmt::format("it runs as user {}, not root", info.uid);
  if (!info.title.starts_with(kMasterTitle)) return fmt::format("its title is \"{}\"", info.title);
  if (std::none_of(children.begin(), children.end(), IsWorker)) return "it has no worker processes";
  return {};
}

bool StartedAfterPidFile(const ProcessInfo& info, std::chrono::system_clock::time_point pid_file_written) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto tick = std::chrono::nanoseconds(1000000000 / (hz > 0 ? hz : 100));
  return info.started > pid_file_written + tick + kStartSlack;
}

std::optional<uint64_t> FileLogReader::Size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> FileLogReader::ReadFrom(const std::string& path, uint64_t offset) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[16384];
  off_t at = static_cast<off_t>(offset);
  while (out.size() < kMaxLogRead) {
    ssize_t n = ::pread(fd.get(), buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Paths

BuildPaths ParseBuildPaths(std::string_view version_output) {
  BuildPaths build;
  auto option = [&](std::string_view name, std::string* value) {
    const std::string key = fmt::format(" --{}=", name);
    const size_t at = version_output.find(key);
    if (at == std::string_view::npos) return;
    const size_t start = at + key.size();
    const size_t end = version_output.find_first_of(" \n", start);
    *value = std::string(version_output.substr(start, end == std::string_view::npos ? end : end - start));
  };
  option("prefix", &build.prefix);
  option("conf-path", &build.conf_path);
  option("pid-path", &build.pid_path);
  option("error-log-path", &build.error_log_path);
  if (!build.prefix.empty() && build.prefix.back() != '/') build.prefix += '/';
  return build;
}

NginxPaths MainConfPaths(std::string_view conf_text, const BuildPaths& build) {
  std::optional<std::string> pid;
  std::optional<std::string> error_log;
  for (const auto& words : TopLevelDirectives(conf_text)) {
    if (words.size() < 2) continue;
    if (words[0] == "pid" && !pid) pid = words[1];
    // The master logs to every top-level error_log; one file is enough.
    if (words[0] == "error_log" && (!error_log || error_log->empty())) error_log = LogFile(words[1], build.prefix);
  }
  NginxPaths paths;
  paths.pid_file = Resolve(build.prefix, pid.value_or(build.pid_path));
  paths.error_log = error_log ? *error_log : LogFile(build.error_log_path, build.prefix);
  return paths;
}

NginxPathCache::NginxPathCache(Options nginx) : nginx_(std::move(nginx)) {}

Error NginxPathCache::Get(NginxPaths* paths) {
  if (!build_) {
    std::string out;
    RunOptions run;
    run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(nginx_.timeout);
    if (Error err = Run(nginx_.program, {"-V"}, run, &out)) return errors::Wrap(err, out);
    build_ = ParseBuildPaths(out);
  }
  const std::string conf = Resolve(build_->prefix, build_->conf_path);
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0) return errors::FromErrno("stat", conf, errno);
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (!paths_ || mtime_ns != conf_mtime_ns_ || st.st_size != conf_size_) {
    std::string text;
    if (Error err = utils::ReadFile(conf, &text)) return err;
    paths_ = MainConfPaths(text, *build_);
    conf_mtime_ns_ = mtime_ns;
    conf_size_ = st.st_size;
  }
  *paths = *paths_;
  return {};
}

// ---------------------------------------------------------------------------
// Confirmation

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

std::optional<std::set<pid_t>> ReloadConfirmer::Workers(pid_t master, std::set<pid_t>* accepting) {
  auto children = processes_->ChildrenOf(master);
  if (!children) return std::nullopt;
  std::set<pid_t> workers;
  for (const Process& p : *children) {
    if (!IsWorker(p)) continue;
    workers.insert(p.pid);
    if (accepting != nullptr && !IsShuttingDown(p)) accepting->insert(p.pid);
  }
  return workers;
}

bool ReloadConfirmer::HintSwitched(const ReloadSnapshot& before) {
  auto children = processes_->ChildrenHint(before.master);
  if (!children) return true;
  bool renewed = false;
  for (const Process& p : *children) {
    if (!IsWorker(p)) continue;
    if (!before.workers.contains(p.pid)) {
      renewed = true;
    } else if (!IsShuttingDown(p)) {
      return false;  // an old worker still takes connections
    }
  }
  return renewed;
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
  auto nginx_says = [&](const std::string& line) {
    snap.no_master = errors::New(errors::Kind::kNoMaster, fmt::format("nginx: {}\n: exit status 1", line));
  };
  std::string pid_text;
  struct stat st {};
  if (::stat(paths.pid_file.c_str(), &st) != 0) {
    const int err = errno;
    nginx_says(fmt::format("[error] open() \"{}\" failed ({}: {})", paths.pid_file, err, ::strerror(err)));
    snap.problem = errors::Errorf("no nginx master process (pid file {})", paths.pid_file);
    return snap;
  }
  snap.pid_file_written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (Error err = utils::ReadFile(paths.pid_file, &pid_text)) {
    nginx_says(fmt::format("[error] open() \"{}\" failed: {}", paths.pid_file, err));
    snap.problem = errors::Errorf("no nginx master process (pid file {})", paths.pid_file);
    return snap;
  }
  if (!ParsePid(pid_text, &snap.master)) {
    std::string_view shown = pid_text;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
    nginx_says(fmt::format("[error] invalid PID number \"{}\" in \"{}\"", shown, paths.pid_file));
    snap.problem = errors::Errorf("no nginx master process (pid file {})", paths.pid_file);
    return snap;
  }
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    auto workers = Workers(snap.master);
    if (!workers) {
      nginx_says(fmt::format("[alert] kill({}, {}) failed ({}: {})", snap.master, SIGHUP, ESRCH, ::strerror(ESRCH)));
      snap.problem = errors::Errorf("nginx master process {} is not running (pid file {})", snap.master,
                                    paths.pid_file);
      return snap;
    }
    if (!workers->empty()) {
      snap.workers = std::move(*workers);
      return snap;
    }
    // Only a master that has just started is worth the wait.
    auto info = processes_->Describe(snap.master);
    if (Clock::now() >= deadline || !info || !info->title.starts_with(kMasterTitle)) break;
    std::this_thread::sleep_for(poll_);
  }
  snap.problem = errors::Errorf("nginx master process {} has no worker processes to compare with", snap.master);
  return snap;
}

Error ReloadConfirmer::Signal(const ReloadSnapshot& before) {
  if (before.no_master) return before.no_master;
  const auto not_master = [&](const std::string& why) {
    return errors::New(errors::Kind::kNotMaster,
                       fmt::format("nginx: [alert] process {} of the pid file \"{}\" is not nginx's master process: "
                                   "{}; no reload signal sent",
                                   before.master, before.pid_file, why));
  };
  std::unique_ptr<ProcessHandle> handle;
  if (const int err = processes_->Open(before.master, &handle)) {
    if (err == ESRCH) {
      return NoSuchProcess(before.master);
    }
    return errors::New(errors::Kind::kNotConfirmed,
                       fmt::format("pidfd_open {}: {}", before.master, errors::ErrnoText(err)));
  }
  // Checked on the open process: the pid cannot be taken by another one
  // between this check and the signal.
  auto info = processes_->Describe(before.master);
  auto children = processes_->ChildrenOf(before.master);
  if (!info || !children) {
    return NoSuchProcess(before.master);
  }
  if (std::string why = NotMasterBecause(*info, *children); !why.empty()) {
    return not_master(why);
  }
  if (StartedAfterPidFile(*info, before.pid_file_written)) {
    // A process start time is read on the boot clock and turned into wall
    // time with today's offset: a clock stepped forward since nginx started
    // makes the master look younger than its pid file. What it is (root,
    // nginx's master title, workers) was checked above, so it is signalled.
    logger->Warnf("nginx master process {} seems to have started after its pid file {} was written; "
                  "the system clock may have been stepped",
                  before.master, before.pid_file);
  }
  if (before.problem) return NotConfirmed(before.problem.message());
  return handle->Signal(SIGHUP);
}

std::vector<std::string> ReloadConfirmer::MasterErrors(const ReloadSnapshot& before, uint64_t* offset,
                                                       bool* bind_given_up) {
  std::vector<std::string> lines;
  if (before.log_path.empty() || !before.log_size) return lines;
  auto size = logs_->Size(before.log_path);
  if (!size) return lines;
  if (*size < *offset) *offset = 0;  // rotated or truncated: a new file
  auto text = logs_->ReadFrom(before.log_path, *offset);
  if (!text) return lines;
  const size_t complete = text->rfind('\n');
  if (complete == std::string::npos) return lines;
  *offset += complete + 1;
  for (const NginxLine& line : ParseNginxOutput(std::string_view(*text).substr(0, complete + 1))) {
    if (line.pid != before.master) continue;
    if (line.level == NginxLevel::kEmerg || line.level == NginxLevel::kAlert || line.level == NginxLevel::kCrit) {
      lines.emplace_back(line.text);
      if (line.bind_given_up) *bind_given_up = true;
    }
  }
  return lines;
}

Error ReloadConfirmer::After(const ReloadSnapshot& before, bool* kept_old) {
  if (kept_old != nullptr) *kept_old = false;
  if (before.problem) return NotConfirmed(before.problem.message());
  uint64_t offset = before.log_size.value_or(0);
  std::vector<std::string> master_errors;
  std::set<std::string> seen;  // messages without their time
  bool bind_given_up = false;
  std::string text(kNotApplied);
  auto add = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (!seen.insert(line.substr(std::min<size_t>(20, line.size()))).second) continue;
      if (!master_errors.empty()) text += "\n";
      text += line;
      master_errors.push_back(line);
    }
    return !lines.empty();
  };
  // The master may still be at it (it tries bind() five times, half a
  // second apart): the reason is complete when its log has been quiet for a
  // while or it has given up on the ports. Then a next reload starts clean.
  auto failed = [&] {
    auto quiet_since = Clock::now();
    const auto give_up = Clock::now() + timeout_;
    while (!bind_given_up && Clock::now() - quiet_since < quiet_ && Clock::now() < give_up) {
      std::this_thread::sleep_for(poll_);
      if (add(MasterErrors(before, &offset, &bind_given_up))) quiet_since = Clock::now();
    }
    std::set<pid_t> accepting;
    auto workers = Workers(before.master, &accepting);
    const bool old_kept = workers && std::all_of(workers->begin(), workers->end(),
                                                 [&](pid_t w) { return before.workers.contains(w); }) &&
                          std::all_of(before.workers.begin(), before.workers.end(),
                                      [&](pid_t w) { return accepting.contains(w); });
    if (kept_old != nullptr) *kept_old = old_kept;
    // Lines of its own and its old generation still at work: the master
    // refused this configuration. Otherwise what it runs is not known.
    return errors::New(old_kept ? errors::Kind::kMasterRefused : errors::Kind::kNotConfirmed, text);
  };
  const auto deadline = Clock::now() + timeout_;
  auto scanned = Clock::now();
  for (;;) {
    add(MasterErrors(before, &offset, &bind_given_up));
    if (!master_errors.empty()) return failed();
    // The scan below decides; the cheap look only says when it is worth it.
    if (Clock::now() < deadline && Clock::now() - scanned < kScanAtLeastEvery && !HintSwitched(before)) {
      std::this_thread::sleep_for(poll_);
      continue;
    }
    const auto scan_start = Clock::now();
    std::set<pid_t> accepting;
    auto workers = Workers(before.master, &accepting);
    if (!workers) {
      return NotConfirmed(fmt::format("nginx master process {} is gone", before.master));
    }
    const bool renewed = std::any_of(workers->begin(), workers->end(),
                                     [&](pid_t w) { return !before.workers.contains(w); });
    // Until an old worker starts shutting down it may still take a
    // connection with the old configuration. One that never does by the
    // time-out does not undo the reload: the new generation runs.
    const bool old_accepting = std::any_of(accepting.begin(), accepting.end(),
                                           [&](pid_t w) { return before.workers.contains(w); });
    if (renewed && (!old_accepting || Clock::now() >= deadline)) {
      // Lines written just before the new workers started.
      add(MasterErrors(before, &offset, &bind_given_up));
      return master_errors.empty() ? Error{} : errors::New(errors::Kind::kMasterRefused, text);
    }
    if (Clock::now() >= deadline) {
      return NotConfirmed(fmt::format("no new worker processes within {}", DurationText(timeout_)));
    }
    scanned = Clock::now();
    std::this_thread::sleep_for(std::max<Clock::duration>(poll_, kScanSpacing * (scanned - scan_start)));
  }
}

}  // namespace siteagent::ngcmd
