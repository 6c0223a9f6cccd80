#include "pkg/ngcmd/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <thread>

#include "utils/fd.h"

extern char** environ;

namespace siteagent::ngcmd {
namespace {

using errors::Error;
using errors::Kind;
using Clock = std::chrono::steady_clock;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// "killed", "terminated", "segmentation fault": the system's description of
// the signal with a lower-case first letter.
std::string SignalText(int sig) {
  const char* desc = ::sigdescr_np(sig);
  std::string text = desc != nullptr ? desc : fmt::format("signal {}", sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string CommandText(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const auto& a : args) text += " " + a;
  return text;
}

// The end of a run's wait: its time-out, or the stop deadline when that
// comes first (re-read on every round, as a stop may begin meanwhile).
struct Deadline {
  Clock::time_point timeout;
  const StopDeadline* stop;
  Clock::time_point at() const { return stop != nullptr ? std::min(timeout, stop->at()) : timeout; }
  bool stopped() const { return stop != nullptr && stop->at() < timeout && Clock::now() >= stop->at(); }
};

// Owns the spawn attribute and file action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ok) ::posix_spawnattr_destroy(&attr);
    if (actions_ok) ::posix_spawn_file_actions_destroy(&actions);
  }
};

// Owns a started child: unless it was reaped, kills its process group and
// reaps it on the way out.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      KillGroup();
      int status;
      Wait(&status);
    }
  }

  // The process group has the child's id (POSIX_SPAWN_SETPGROUP with 0).
  // The child is not reaped yet, so its id cannot have been reused.
  void KillGroup() {
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  }

  // Blocking reap, EINTR retried.
  bool Wait(int* status) {
    pid_t r;
    do {
      r = ::waitpid(pid_, status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r > 0;
  }

  // Reaps the child if it ends before `deadline`: true when reaped, false
  // at the deadline; the error "wait <path>: ..." when waitpid fails (the
  // child is then not ours to kill or reap any more).
  std::expected<bool, Error> WaitUntil(const Deadline& deadline, int* status, const std::string& path) {
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      pid_t r = ::waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return true;
      }
      if (r < 0 && errno != EINTR) {
        const int err = errno;
        pid_ = -1;
        return std::unexpected(errors::FromErrno("wait", path, err));
      }
      auto now = Clock::now();
      const Clock::time_point at = deadline.at();
      if (now >= at) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, at - now));
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }

 private:
  pid_t pid_;
};

// Reads from fd into *output until end of file (true) or the deadline
// (false); the error "read <path>: ..." when reading fails.
std::expected<bool, Error> ReadUntil(int fd, const Deadline& deadline, std::string* output, const std::string& path) {
  char buf[16 * 1024];
  // With a stop deadline, look again often enough to see a stop begin.
  const int64_t round_ms = deadline.stop != nullptr ? 100 : 60'000;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at() - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd {fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), round_ms)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("read", path, errno));
    }
    if (pr == 0) continue;  // the loop head checks the deadline
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errors::FromErrno("read", path, errno));
    }
    if (n == 0) return true;
    output->append(buf, static_cast<size_t>(n));
  }
}

// A spawn error: "fork/exec <path>: <errno text>", kind kNotStarted.
Error SpawnFailed(const std::string& path, int rc) {
  return errors::WithKind(errors::FromErrno("fork/exec", path, rc), Kind::kNotStarted);
}

// The child's set-up. Own process group, so a time-out can kill everything
// the child started; no blocked signals (the daemon blocks SIGINT/SIGTERM in
// all threads) and every disposition back to the default (the daemon
// ignores SIGPIPE from its start, app::IgnoreSigpipe; nginx must get it
// back). Standard input from /dev/null, standard output and error into
// `output_fd`; every other descriptor is closed in the child.
Error PrepareSpawn(SpawnSetup* setup, int output_fd, const std::string& path) {
  if (int rc = ::posix_spawnattr_init(&setup->attr)) return SpawnFailed(path, rc);
  setup->attr_ok = true;
  if (int rc = ::posix_spawn_file_actions_init(&setup->actions)) return SpawnFailed(path, rc);
  setup->actions_ok = true;

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = ::posix_spawnattr_setflags(&setup->attr, flags)) return SpawnFailed(path, rc);
  if (int rc = ::posix_spawnattr_setpgroup(&setup->attr, 0)) return SpawnFailed(path, rc);
  if (int rc = ::posix_spawnattr_setsigmask(&setup->attr, &empty)) return SpawnFailed(path, rc);
  if (int rc = ::posix_spawnattr_setsigdefault(&setup->attr, &all)) return SpawnFailed(path, rc);

  if (int rc = ::posix_spawn_file_actions_addopen(&setup->actions, 0, "/dev/null", O_RDONLY, 0)) {
    return SpawnFailed(path, rc);
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(&setup->actions, output_fd, 1)) return SpawnFailed(path, rc);
  if (int rc = ::posix_spawn_file_actions_adddup2(&setup->actions, output_fd, 2)) return SpawnFailed(path, rc);
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&setup->actions, 3)) return SpawnFailed(path, rc);
  return {};
}

// Starts `program` (found at `path`) with its output into `output_fd`.
std::expected<pid_t, Error> Spawn(const std::string& path, const std::string& program,
                                  const std::vector<std::string>& args, int output_fd) {
  SpawnSetup setup;
  if (Error err = PrepareSpawn(&setup, output_fd, path)) return std::unexpected(err);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ)) {
    return std::unexpected(SpawnFailed(path, rc));
  }
  return pid;
}

// How a reaped child ended: success, or its exit status or signal.
Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errors::New(Kind::kExited, fmt::format("exit status {}", WEXITSTATUS(status)), WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return errors::New(Kind::kSignalled, text, WTERMSIG(status));
  }
  return errors::New(Kind::kExited, fmt::format("exit status {}", status), status);
}

// One run's errors of its own: cut short by the stop or the time-out.
struct RunCut {
  std::string command;
  Clock::time_point start;
  std::chrono::milliseconds timeout;
  Error Stopped() const {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return errors::New(Kind::kStopped,
                       fmt::format("{} stopped after {}: the daemon is shutting down", command, DurationText(took)));
  }
  Error TimedOut() const {
    return errors::New(Kind::kTimedOut, fmt::format("{} timed out after {}", command, DurationText(timeout)));
  }
};

}  // namespace

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

Error LookPath(const std::string& program, std::string* path) {
  if (program.find('/') != std::string::npos) {
    *path = program;
    return {};
  }
  const char* env = std::getenv("PATH");
  std::string list = env != nullptr ? env : "";
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (!program.empty() && IsExecutableFile(candidate)) {
      *path = candidate;
      return {};
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return errors::New(Kind::kNotStarted, fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

Error Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
          std::string* output) {
  output->clear();
  const RunCut cut{CommandText(program, args), Clock::now(), options.timeout};
  const Deadline deadline{cut.start + options.timeout, options.stop};
  if (deadline.stopped()) return cut.Stopped();

  std::string path;
  if (Error err = LookPath(program, &path)) return err;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return errors::WithKind(errors::FromErrno("pipe", program, errno), Kind::kNotStarted);
  }
  utils::UniqueFd read_end(pipe_fds[0]);
  utils::UniqueFd write_end(pipe_fds[1]);
  const std::expected<pid_t, Error> pid = Spawn(path, program, args, write_end.get());
  if (!pid) return pid.error();
  Child child(*pid);
  write_end.reset();  // only the child holds the write end now

  int status = 0;
  const std::expected<bool, Error> eof = ReadUntil(read_end.get(), deadline, output, path);
  std::expected<bool, Error> reaped = false;
  if (!eof || *eof) reaped = child.WaitUntil(deadline, &status, path);
  if (reaped && !*reaped) {
    child.KillGroup();
    child.Wait(&status);
    return deadline.stopped() ? cut.Stopped() : cut.TimedOut();
  }
  if (!reaped) return reaped.error();
  if (!eof) return eof.error();
  return ExitError(status);
}

}  // namespace siteagent::ngcmd
