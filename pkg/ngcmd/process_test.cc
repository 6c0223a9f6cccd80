#include "pkg/ngcmd/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "utils/fd.h"

namespace siteagent::ngcmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using siteagent::testing::ReadFile;
using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;

class ProcessTest : public ::testing::Test {
 protected:
  // A /bin/sh script with `body`, made executable; its absolute path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp_ / name;
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  errors::Error RunScript(const std::string& body, std::string* out,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    RunOptions options;
    options.timeout = timeout;
    return ngcmd::Run(Script("prog", body), {}, options, out);
  }

  // No child of this process is left as a zombie (looked at, not reaped).
  static void ExpectNoChildren() {
    siginfo_t info {};
    int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE((rc == -1 && errno == ECHILD) || (rc == 0 && info.si_pid == 0))
        << "unreaped child " << info.si_pid;
  }

  TempDir tmp_;
};

TEST_F(ProcessTest, ExitStatusAndOutputInWrittenOrder) {
  struct Case {
    std::string body;
    std::string want_out;
    std::string want_err;  // empty: success
    int want_status = 0;
  } cases[] = {
      {"echo one; echo two >&2; echo three; printf four >&2\n", "one\ntwo\nthree\nfour", ""},
      {"echo 'bad config' >&2; exit 1\n", "bad config\n", "exit status 1", 1},
      {"exit 3\n", "", "exit status 3", 3},
      {"cat; echo done\n", "done\n", ""},  // stdin is /dev/null: cat ends at once
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    errors::Error err = RunScript(c.body, &out);
    EXPECT_EQ(out, c.want_out) << c.body;
    EXPECT_EQ(err.message(), c.want_err) << c.body;
    EXPECT_EQ(err.kind(), c.want_err.empty() ? errors::Kind::kOther : errors::Kind::kExited) << c.body;
    EXPECT_EQ(err.code(), c.want_status) << c.body;
  }
  ExpectNoChildren();
}

TEST_F(ProcessTest, ArgumentsAreNotSplitOrExpanded) {
  std::string prog = Script("args", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  std::string out;
  EXPECT_TRUE(ngcmd::Run(prog, {"-s", "reload", "a b", "$HOME"}, {}, &out).ok());
  EXPECT_EQ(out, "[-s]\n[reload]\n[a b]\n[$HOME]\n");
}

TEST_F(ProcessTest, ProgramThatCannotStart) {
  std::string out;
  errors::Error err = ngcmd::Run("siteagent-no-such-program", {}, {}, &out);
  EXPECT_EQ(err.message(), "exec: \"siteagent-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(err.kind(), errors::Kind::kNotStarted);
  EXPECT_EQ(out, "");

  err = ngcmd::Run(tmp_ / "missing", {}, {}, &out);
  EXPECT_EQ(err.message(), "fork/exec " + (tmp_ / "missing") + ": no such file or directory");
  EXPECT_EQ(err.kind(), errors::Kind::kNotStarted);

  std::string not_exec = tmp_ / "plain";
  WriteFile(not_exec, "#!/bin/sh\n");
  ::chmod(not_exec.c_str(), 0644);
  err = ngcmd::Run(not_exec, {}, {}, &out);
  EXPECT_THAT(err.message(), StartsWith("fork/exec " + not_exec + ": "));
  EXPECT_EQ(err.kind(), errors::Kind::kNotStarted);
  ExpectNoChildren();
}

TEST_F(ProcessTest, LooksUpThePath) {
  Script("siteagent-fake-tool", "echo found\n");
  const char* old = std::getenv("PATH");
  std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", ("/nonexistent::" + tmp_.path() + ":/usr/bin:/bin").c_str(), 1);
  std::string out;
  errors::Error err = ngcmd::Run("siteagent-fake-tool", {}, {}, &out);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "found\n");
}

TEST_F(ProcessTest, DeathBySignal) {
  std::string out;
  errors::Error err = RunScript("echo before; kill -TERM $$; echo after\n", &out);
  EXPECT_EQ(err.message(), "signal: terminated");
  EXPECT_EQ(err.kind(), errors::Kind::kSignalled);
  EXPECT_EQ(err.code(), SIGTERM);
  EXPECT_EQ(out, "before\n");
  EXPECT_EQ(RunScript("kill -KILL $$\n", &out).message(), "signal: killed");
  ExpectNoChildren();
}

// The daemon blocks SIGINT/SIGTERM and ignores SIGPIPE; nginx must start
// without either.
TEST_F(ProcessTest, ChildGetsCleanSignalStateAndNoStrayDescriptors) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  // A descriptor opened without O_CLOEXEC must still not reach the child.
  utils::UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray.valid());

  std::string out;
  // grep replaces the shell (exec), so it reads the signal state that the
  // shell got, not the shell's state while it forks a command.
  errors::Error err = RunScript(
      "[ -e /proc/$$/fd/" + std::to_string(stray.get()) + " ] && echo leaked\n"
      "exec grep -E '^Sig(Blk|Ign):' /proc/self/status\n",
      &out);

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(out, HasSubstr("SigBlk:\t0000000000000000\n"));
  // No standard signal (1-31) ignored; glibc itself keeps its two internal
  // real-time signals (32, 33) ignored in a spawned child.
  size_t ign_at = out.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos) << out;
  EXPECT_EQ(std::stoull(out.substr(ign_at + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("leaked")));
}

TEST_F(ProcessTest, ChildLeadsItsOwnProcessGroup) {
  std::string out;
  // Field 5 of /proc/<pid>/stat is the process group (the name in field 2
  // has no blanks here).
  ASSERT_TRUE(RunScript("read -r a b c d pgrp rest < /proc/$$/stat; echo \"$$ $pgrp\"\n", &out).ok());
  std::string pid = out.substr(0, out.find(' '));
  EXPECT_EQ(out, pid + " " + pid + "\n");
  EXPECT_NE(pid, std::to_string(::getpgrp()));
}

// A hung child and the grandchild it started are both killed at the
// time-out; what was printed before is kept.
TEST_F(ProcessTest, TimeOutKillsTheWholeGroup) {
  std::string pidfile = tmp_ / "grandchild.pid";
  std::string out;
  auto start = std::chrono::steady_clock::now();
  errors::Error err = RunScript("sleep 60 &\necho $! > " + pidfile + "\necho started\nsleep 60\n", &out,
                                std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(), tmp_ / "prog" + " timed out after 1s");
  EXPECT_EQ(err.kind(), errors::Kind::kTimedOut);
  EXPECT_EQ(out, "started\n");
  EXPECT_LT(took, std::chrono::seconds(20));
  ExpectNoChildren();

  // The grandchild was re-parented; it is gone (or a zombie waiting for
  // init) within a bounded wait.
  std::string pid = ReadFile(pidfile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  auto alive = [&] {
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    if (stat.empty()) return false;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive()) << "grandchild " << pid << " survived";
}

// A child that closed its output but keeps running is still bounded.
TEST_F(ProcessTest, TimeOutAfterOutputClosed) {
  std::string out;
  errors::Error err =
      RunScript("echo bye; exec >&- 2>&-; sleep 60\n", &out, std::chrono::milliseconds(300));
  EXPECT_EQ(err.message(), tmp_ / "prog" + " timed out after 300ms");
  EXPECT_EQ(out, "bye\n");
  ExpectNoChildren();
}

// A stop cuts the run under way short when its budget is spent (long before
// the run's own time-out), and a run started after that is not started.
TEST_F(ProcessTest, StopDeadlineCutsRunsShort) {
  StopDeadline stop;
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  options.stop = &stop;
  const std::string prog = Script("prog", "echo started\nsleep 60\n");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Start(std::chrono::milliseconds(300));
    stop.Start(std::chrono::seconds(100));  // the first start holds
  });
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  errors::Error err = ngcmd::Run(prog, {"-t"}, options, &out);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_THAT(err.message(), ::testing::MatchesRegex(".*/prog -t stopped after [0-9.]+m?s: the daemon is shutting down"));
  EXPECT_EQ(err.kind(), errors::Kind::kStopped);
  EXPECT_EQ(out, "started\n");
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(20));
  ExpectNoChildren();

  const std::string marker = tmp_ / "ran";
  err = ngcmd::Run(Script("late", "touch " + marker + "\n"), {}, options, &out);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("the daemon is shutting down"));
  EXPECT_EQ(err.kind(), errors::Kind::kStopped);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace siteagent::ngcmd
