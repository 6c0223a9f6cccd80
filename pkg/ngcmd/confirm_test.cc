#include "pkg/ngcmd/confirm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <utility>

#include "tests/support/temp_dir.h"

namespace siteagent::ngcmd {
namespace {

using ::testing::HasSubstr;
using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;
using namespace std::chrono_literals;

constexpr pid_t kMaster = 100;
const std::string kWorker = "nginx: worker process";
const std::string kDraining = "nginx: worker process is shutting down";
const std::string kCache = "nginx: cache manager process";
const std::string kBind =
    "2026/12/16 20:34:35 [emerg] 100#100: bind() to 0.0.0.0:8080 failed (98: Address already in use)";

// A master whose children follow a script: frame i answers the i-th look
// (the first is taken before the signal); the last frame repeats. A frame
// without a value means that the master is gone.
// Describe() gives `info` while the master runs; Open() gives a handle that
// counts the signals sent through it. The cheap look (ChildrenHint) follows
// `hints` the same way, and there is none while `hints` is empty.
class ScriptedTable : public ProcessTable {
 public:
  std::vector<std::optional<std::vector<Process>>> frames;
  size_t looks = 0;
  std::vector<std::optional<std::vector<Process>>> hints;
  size_t hint_looks = 0;
  std::optional<std::vector<Process>> ChildrenHint(pid_t pid) override {
    EXPECT_EQ(pid, kMaster);
    if (hints.empty()) return std::nullopt;
    return hints[std::min(hint_looks++, hints.size() - 1)];
  }
  ProcessInfo info{0, "nginx: master process /usr/sbin/nginx -g daemon off;", {}};
  std::vector<int> signals;
  std::optional<std::vector<Process>> ChildrenOf(pid_t pid) override {
    EXPECT_EQ(pid, kMaster);
    const auto& frame = frames[std::min(looks, frames.size() - 1)];
    ++looks;
    return frame;
  }
  std::optional<ProcessInfo> Describe(pid_t pid) override {
    if (pid != kMaster || !frames[std::min(looks, frames.size() - 1)]) return std::nullopt;
    return info;
  }
  std::expected<std::unique_ptr<ProcessHandle>, errors::Error> Open(pid_t pid) override {
    if (pid != kMaster || !frames[std::min(looks, frames.size() - 1)]) {
      return std::unexpected(errors::New(errors::Kind::kNoMaster, "pidfd_open: no such process"));
    }
    return std::make_unique<Handle>(this);
  }

 private:
  struct Handle : ProcessHandle {
    explicit Handle(ScriptedTable* owner) : table(owner) {}
    errors::Error Signal(int sig) override {
      table->signals.push_back(sig);
      return {};
    }
    ScriptedTable* table;
  };
};

class FakeLog : public LogReader {
 public:
  std::string text;
  bool readable = true;
  std::function<void(size_t)> on_read;  // called with the number of reads so far
  size_t reads = 0;
  std::optional<uint64_t> Size(const std::string&) override {
    if (!readable) return std::nullopt;
    return text.size();
  }
  std::optional<std::string> ReadFrom(const std::string&, uint64_t offset) override {
    if (!readable) return std::nullopt;
    if (on_read) on_read(reads);
    ++reads;
    return text.substr(std::min<size_t>(offset, text.size()));
  }
};

class ConfirmTest : public ::testing::Test {
 protected:
  ConfirmTest() { WriteFile(dir_ / "nginx.pid", "100\n"); }

  ReloadConfirmer Confirmer(std::chrono::milliseconds timeout = 60ms) {
    NginxPaths paths{dir_ / "nginx.pid", "/log"};
    return ReloadConfirmer(
        [paths](NginxPaths* out) {
          *out = paths;
          return errors::Error{};
        },
        table_, log_, timeout, 1ms);
  }

  // Before the signal, then `signal` (what nginx does), then after.
  errors::Error Reload(const std::function<void()>& signal = [] {}, std::chrono::milliseconds timeout = 60ms) {
    ReloadConfirmer confirmer = Confirmer(timeout);
    ReloadSnapshot before = confirmer.Before();
    signal();
    return confirmer.After(before);
  }

  TempDir dir_;
  std::shared_ptr<ScriptedTable> table_ = std::make_shared<ScriptedTable>();
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
};

TEST_F(ConfirmTest, WorkerGenerations) {
  const std::vector<Process> before{{10, kWorker}, {11, kWorker}, {12, kCache}};
  const struct {
    const char* name;
    std::vector<Process> after;
    bool confirmed;
  } cases[] = {
      {"new workers", {{20, kWorker}, {21, kWorker}, {22, kCache}}, true},
      {"old workers draining beside new ones", {{10, kDraining}, {11, kDraining}, {12, kCache}, {20, kWorker}},
       true},
      {"old workers only", before, false},
      {"old workers draining, none new", {{10, kDraining}, {11, kDraining}}, false},
      {"a new cache manager is no worker", {{10, kWorker}, {11, kWorker}, {30, kCache}}, false},
  };
  for (const auto& c : cases) {
    table_->frames = {before, c.after};
    table_->looks = 0;
    errors::Error err = Reload();
    if (c.confirmed) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(table_->looks, 2u) << c.name << ": done as soon as the new workers are seen";
    } else {
      EXPECT_EQ(err.message(), "nginx did not apply the configuration: no new worker processes within 60ms")
          << c.name;
    }
  }
}

TEST_F(ConfirmTest, NewWorkersAfterSomePolls) {
  table_->frames = {std::vector<Process>{{10, kWorker}}, std::vector<Process>{{10, kWorker}},
                    std::vector<Process>{{10, kWorker}}, std::vector<Process>{{10, kDraining}, {20, kWorker}}};
  EXPECT_TRUE(Reload([] {}, 30s).ok());
  EXPECT_EQ(table_->looks, 4u);
}

// New workers beside an old one that still takes connections: the answer
// waits until the old one shuts down, or (it never does) until the time-out,
// which still confirms the reload.
TEST_F(ConfirmTest, OldWorkersThatStillTakeConnectionsAreAwaited) {
  table_->frames = {std::vector<Process>{{10, kWorker}}, std::vector<Process>{{10, kWorker}, {20, kWorker}},
                    std::vector<Process>{{10, kWorker}, {20, kWorker}}, std::vector<Process>{{10, kDraining}, {20, kWorker}}};
  EXPECT_TRUE(Reload([] {}, 30s).ok());
  EXPECT_EQ(table_->looks, 4u);

  table_->frames = {std::vector<Process>{{10, kWorker}}, std::vector<Process>{{10, kWorker}, {20, kWorker}}};
  table_->looks = 0;
  EXPECT_TRUE(Reload().ok());
  EXPECT_GT(table_->looks, 2u);
}

// The cheap look at the master's children only says when to scan the
// process table; the scan decides, and is still made now and then when the
// cheap look never shows a change.
TEST_F(ConfirmTest, CheapLookOnlySaysWhenToScan) {
  const std::vector<Process> old{{10, kWorker}};
  const std::vector<Process> renewed{{10, kDraining}, {20, kWorker}};
  const std::vector<Process> both{{10, kWorker}, {20, kWorker}};

  // Until the cheap look shows the new generation, nothing is scanned.
  table_->frames = {old, renewed};
  table_->hints = {old, old, old, both, renewed};
  EXPECT_TRUE(Reload([] {}, 30s).ok());
  EXPECT_EQ(table_->looks, 2u);
  EXPECT_EQ(table_->hint_looks, 5u);

  // A cheap look that misses the old worker, which still takes
  // connections: the answer waits for the scan to see it shut down.
  table_->frames = {old, both, both, both, renewed};
  table_->hints = {std::vector<Process>{{20, kWorker}}};
  table_->looks = table_->hint_looks = 0;
  EXPECT_TRUE(Reload([] {}, 30s).ok());
  EXPECT_EQ(table_->looks, 5u);

  // A cheap look that never shows a change: the scan still finds the new
  // workers, long before the time-out.
  table_->frames = {old, renewed};
  table_->hints = {old};
  table_->looks = table_->hint_looks = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Reload([] {}, 30s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The master gone: the cheap look cannot be read, the scan tells why.
  table_->frames = {old, std::nullopt};
  table_->hints = {std::nullopt};
  table_->looks = table_->hint_looks = 0;
  EXPECT_EQ(Reload([] {}, 30s).message(), "nginx did not apply the configuration: nginx master process 100 is gone");
}

TEST_F(ConfirmTest, ErrorLogLines) {
  const std::vector<Process> old{{10, kWorker}};
  const std::vector<Process> renewed{{10, kDraining}, {20, kWorker}};
  log_->text = "2026/12/16 20:00:00 [emerg] 100#100: an old failure, before the signal\n";
  const struct {
    const char* name;
    std::string written;  // by nginx after the signal
    std::vector<Process> after;
    std::string want;  // empty: confirmed
  } cases[] = {
      {"a worker's crit line", "2026/12/16 20:34:35 [crit] 10#10: *5 SSL_do_handshake() failed\n", renewed, ""},
      {"a worker's alert line", "2026/12/16 20:34:35 [alert] 10#10: *5 open socket left\n", renewed, ""},
      {"the master's notice lines", "2026/12/16 20:34:35 [notice] 100#100: signal 1 (SIGHUP) received\n", renewed,
       ""},
      {"the master's emerg line", kBind + "\n", old, "nginx did not apply the configuration: " + kBind},
      {"the master's lines beside its workers' lines",
       "2026/12/16 20:34:35 [crit] 10#10: *5 x\n" + kBind + "\n2026/12/16 20:34:35 [alert] 100#100: y\n", old,
       "nginx did not apply the configuration: " + kBind + "\n2026/12/16 20:34:35 [alert] 100#100: y"},
      {"the master's bind() retries, each message once",
       kBind + "\n2026/12/16 20:34:36 [emerg] 100#100: bind() to 0.0.0.0:8080 failed (98: Address already in use)\n"
               "2026/12/16 20:34:36 [emerg] 100#100: still could not bind()\n",
       old, "nginx did not apply the configuration: " + kBind + "\n2026/12/16 20:34:36 [emerg] 100#100: still could not bind()"},
      {"the master's crit line with new workers", "2026/12/16 20:34:35 [crit] 100#100: z\n", renewed,
       "nginx did not apply the configuration: 2026/12/16 20:34:35 [crit] 100#100: z"},
  };
  for (const auto& c : cases) {
    table_->frames = {old, c.after};
    table_->looks = 0;
    const std::string old_text = log_->text;
    errors::Error err = Reload([&] { log_->text += c.written; });
    EXPECT_EQ(err.message(), c.want) << c.name;
    log_->text = old_text;
  }
}

TEST_F(ConfirmTest, MasterLinesAreCollectedUntilTheLogIsQuiet) {
  // The master's last failure line comes a few reads after the first; the
  // long quiet period shows that collecting ends at that line.
  table_->frames = {std::vector<Process>{{10, kWorker}}};
  log_->on_read = [&](size_t read) {
    if (read == 3) log_->text += "2026/12/16 20:34:36 [emerg] 100#100: still could not bind()\n";
  };
  ReloadConfirmer confirmer(
      [&](NginxPaths* out) {
        *out = {dir_ / "nginx.pid", "/log"};
        return errors::Error{};
      },
      table_, log_, 30s, 1ms, 30s);
  ReloadSnapshot before = confirmer.Before();
  log_->text += kBind + "\n";
  EXPECT_EQ(confirmer.After(before).message(),
            "nginx did not apply the configuration: " + kBind + "\n2026/12/16 20:34:36 [emerg] 100#100: still could not bind()");
}

TEST_F(ConfirmTest, UnreadableLogLeavesTheWorkersToDecide) {
  log_->readable = false;
  table_->frames = {std::vector<Process>{{10, kWorker}}};
  EXPECT_EQ(Reload().message(), "nginx did not apply the configuration: no new worker processes within 60ms");
  table_->frames = {std::vector<Process>{{10, kWorker}}, std::vector<Process>{{20, kWorker}}};
  table_->looks = 0;
  EXPECT_TRUE(Reload().ok());
}

TEST_F(ConfirmTest, RotatedLogIsReadFromItsStart) {
  log_->text = std::string(500, 'x') + "\n";
  table_->frames = {std::vector<Process>{{10, kWorker}}};
  EXPECT_EQ(Reload([&] { log_->text = kBind + "\n"; }).message(), "nginx did not apply the configuration: " + kBind);
}

TEST_F(ConfirmTest, NoWorkersBeforeTheSignal) {
  // nginx just started: its first workers are awaited before the snapshot.
  table_->frames = {std::vector<Process>{}, std::vector<Process>{{12, kCache}},
                    std::vector<Process>{{10, kWorker}}, std::vector<Process>{{10, kWorker}},
                    std::vector<Process>{{20, kWorker}}};
  EXPECT_TRUE(Reload([] {}, 30s).ok());

  // A master that never has workers (master_process off) cannot confirm.
  table_->frames = {std::vector<Process>{}};
  table_->looks = 0;
  EXPECT_EQ(Reload([&] { table_->frames = {std::vector<Process>{{10, kWorker}}}; }).message(),
            "nginx did not apply the configuration: nginx master process 100 has no worker processes to compare "
            "with");
}

TEST_F(ConfirmTest, NoMaster) {
  table_->frames = {std::nullopt};
  EXPECT_EQ(Reload().message(),
            "nginx did not apply the configuration: nginx master process 100 is not running (pid file " +
                (dir_ / "nginx.pid") + ")");

  table_->frames = {std::vector<Process>{{10, kWorker}}, std::nullopt};
  table_->looks = 0;
  EXPECT_EQ(Reload().message(), "nginx did not apply the configuration: nginx master process 100 is gone");

  for (const char* text : {"", "abc\n", "-1\n", "0\n"}) {
    WriteFile(dir_ / "nginx.pid", text);
    EXPECT_THAT(Reload().message(), HasSubstr("no nginx master process (pid file ")) << text;
  }
}

TEST_F(ConfirmTest, SignalGoesOnlyToTheMaster) {
  const std::string pid_file = dir_ / "nginx.pid";
  table_->frames = {std::vector<Process>{{10, kWorker}}};
  {
    ReloadConfirmer confirmer = Confirmer();
    EXPECT_TRUE(confirmer.Signal(confirmer.Before()).ok());
    EXPECT_EQ(table_->signals, std::vector<int>{SIGHUP});
  }
  // What `nginx -s reload` says for these, and nothing is signalled.
  const struct {
    const char* name;
    std::optional<std::string> pid_text;  // nothing: no pid file
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"no pid file", std::nullopt, [] {},
       "nginx: [error] open() \"" + pid_file + "\" failed (2: No such file or directory)\n: exit status 1"},
      {"empty pid file", "", [] {}, "nginx: [error] invalid PID number \"\" in \"" + pid_file + "\"\n: exit status 1"},
      {"dead pid", "100\n", [&] { table_->frames = {std::nullopt}; },
       "nginx: [alert] kill(100, 1) failed (3: No such process)\n: exit status 1"},
      {"another process", "100\n", [&] { table_->info.title = "/bin/sleep 1000"; },
       "nginx: [alert] process 100 of the pid file \"" + pid_file +
           "\" is not nginx's master process: its title is \"/bin/sleep 1000\"; no reload signal sent"},
      {"not root", "100\n", [&] { table_->info.uid = 1000; },
       "nginx: [alert] process 100 of the pid file \"" + pid_file +
           "\" is not nginx's master process: it runs as user 1000, not root; no reload signal sent"},
  };
  for (const auto& c : cases) {
    table_->frames = {std::vector<Process>{{10, kWorker}}};
    table_->looks = 0;
    table_->info = ProcessInfo{0, "nginx: master process nginx", {}};
    table_->signals.clear();
    std::remove(pid_file.c_str());
    if (c.pid_text) WriteFile(pid_file, *c.pid_text);
    c.setup();
    ReloadConfirmer confirmer = Confirmer();
    EXPECT_EQ(confirmer.Signal(confirmer.Before()).message(), c.want) << c.name;
    EXPECT_TRUE(table_->signals.empty()) << c.name;
  }

  // The pid is checked after it is opened: a process that took the pid
  // since the snapshot is not signalled.
  WriteFile(pid_file, "100\n");
  table_->frames = {std::vector<Process>{{10, kWorker}}};
  table_->looks = 0;
  table_->info = ProcessInfo{0, "nginx: master process nginx", {}};
  ReloadConfirmer confirmer = Confirmer();
  ReloadSnapshot before = confirmer.Before();
  table_->info = ProcessInfo{0, "bash", std::chrono::system_clock::now() + 1h};
  EXPECT_THAT(confirmer.Signal(before).message(), HasSubstr("is not nginx's master process: its title is \"bash\""));
  EXPECT_TRUE(table_->signals.empty());
}

// The master counts as having refused a reload (nothing to restore) only
// when it said so and its old generation still takes connections.
TEST_F(ConfirmTest, MasterKeptItsOldGeneration) {
  const std::vector<Process> before{{10, kWorker}, {11, kWorker}};
  const std::string alert = "2026/12/16 20:34:35 [alert] 100#100: worker process 20 exited on signal 11";
  const struct {
    const char* name;
    std::string log;  // written by the master after the signal
    std::vector<Process> after;
    bool kept_old;
  } cases[] = {
      {"refused, old workers serve", kBind, before, true},
      {"refused, an old worker stops", kBind, {{10, kWorker}, {11, kDraining}}, false},
      {"refused, an old worker is gone", kBind, {{10, kWorker}}, false},
      {"alert after new workers started", alert, {{10, kDraining}, {11, kDraining}, {20, kWorker}}, false},
      {"alert beside old and new workers", alert, {{10, kWorker}, {11, kWorker}, {20, kWorker}}, false},
      {"no line, no new workers", "", before, false},
  };
  for (const auto& c : cases) {
    table_->frames = {before, c.after};
    table_->looks = 0;
    log_->text.clear();
    ReloadConfirmer confirmer(
        [&](NginxPaths* out) {
          *out = {dir_ / "nginx.pid", "/log"};
          return errors::Error{};
        },
        table_, log_, 60ms, 1ms, 5ms);
    ReloadSnapshot snap = confirmer.Before();
    if (!c.log.empty()) log_->text += c.log + "\n";
    bool kept_old = true;
    EXPECT_TRUE(confirmer.After(snap, &kept_old).failed()) << c.name;
    EXPECT_EQ(kept_old, c.kept_old) << c.name;
  }
}

}  // namespace
}  // namespace siteagent::ngcmd
