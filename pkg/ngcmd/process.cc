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

  // Reaps the child if it has ended, waiting until `deadline` at most:
  // 1 when reaped, 0 at the deadline, -errno when waitpid fails.
  int WaitUntil(const Deadline& deadline, int* status) {
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      pid_t r = ::waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return 1;
      }
      if (r < 0 && errno != EINTR) {
        int err = errno;
        pid_ = -1;  // not ours to kill or reap any more
        return -err;
      }
      auto now = Clock::now();
      const Clock::time_point at = deadline.at();
      if (now >= at) return 0;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, at - now));
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }

 private:
  pid_t pid_;
};

// Reads from fd into *output until end of file or the deadline. Returns
// false when the deadline passed first, or sets *read_err.
bool ReadUntil(int fd, const Deadline& deadline, std::string* output, int* read_err) {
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
      *read_err = errno;
      return true;
    }
    if (pr == 0) continue;  // the loop head checks the deadline
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *read_err = errno;
      return true;
    }
    if (n == 0) return true;
    output->append(buf, static_cast<size_t>(n));
  }
}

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
  const auto start = Clock::now();
  const Deadline deadline{start + options.timeout, options.stop};
  auto stopped_error = [&] {
    return errors::New(Kind::kStopped,
                       fmt::format("{} stopped after {}: the daemon is shutting down", CommandText(program, args),
                                   DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       Clock::now() - start))));
  };
  if (deadline.stopped()) return stopped_error();

  std::string path;
  if (Error err = LookPath(program, &path)) return err;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return errors::New(Kind::kNotStarted, errors::FromErrno("pipe", program, errno).message());
  }
  utils::UniqueFd read_end(pipe_fds[0]);
  utils::UniqueFd write_end(pipe_fds[1]);

  SpawnSetup setup;
  auto setup_failed = [&](int rc) {
    return errors::New(Kind::kNotStarted, errors::FromErrno("fork/exec", path, rc).message());
  };
  if (int rc = ::posix_spawnattr_init(&setup.attr)) return setup_failed(rc);
  setup.attr_ok = true;
  if (int rc = ::posix_spawn_file_actions_init(&setup.actions)) return setup_failed(rc);
  setup.actions_ok = true;

  // Own process group, so a time-out can kill everything the child started;
  // no blocked signals (the daemon blocks SIGINT/SIGTERM in all threads) and
  // every disposition back to the default (the daemon ignores SIGPIPE from
  // its start, app::IgnoreSigpipe; nginx must get it back).
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = ::posix_spawnattr_setflags(&setup.attr, flags)) return setup_failed(rc);
  if (int rc = ::posix_spawnattr_setpgroup(&setup.attr, 0)) return setup_failed(rc);
  if (int rc = ::posix_spawnattr_setsigmask(&setup.attr, &empty)) return setup_failed(rc);
  if (int rc = ::posix_spawnattr_setsigdefault(&setup.attr, &all)) return setup_failed(rc);

  // stdin from /dev/null, stdout and stderr into the pipe; every other
  // descriptor is closed in the child.
  if (int rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) {
    return setup_failed(rc);
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1)) return setup_failed(rc);
  if (int rc = ::posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2)) return setup_failed(rc);
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return setup_failed(rc);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return setup_failed(rc);
  Child child(pid);
  write_end.reset();  // only the child holds the write end now

  int read_err = 0;
  int status = 0;
  int waited = 0;
  if (ReadUntil(read_end.get(), deadline, output, &read_err)) waited = child.WaitUntil(deadline, &status);
  if (waited == 0) {
    child.KillGroup();
    child.Wait(&status);
    if (deadline.stopped()) return stopped_error();
    return errors::New(Kind::kTimedOut, fmt::format("{} timed out after {}", CommandText(program, args),
                                                    DurationText(options.timeout)));
  }
  if (waited < 0) return errors::FromErrno("wait", path, -waited);
  if (read_err != 0) return errors::FromErrno("read", path, read_err);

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

}  // namespace siteagent::ngcmd
