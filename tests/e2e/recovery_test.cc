// A real node recovering from what goes wrong around a change: an agent
// killed in the middle of one, nginx not running, a record the master
// refuses while the test runs only on refusal, and a pid file that names
// some other process when `siteagentd -r` reloads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"
#include "utils/fd.h"

namespace siteagent::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kSystemPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char kJournal[] = "/etc/nginx/sites-enabled/.siteagent-journal";

// Reconnects after 100 ms instead of 5 s (a test-only seam of the daemon).
Node::AgentOptions ShortPause(std::string config_lines = {}) {
  Node::AgentOptions options;
  options.config_lines = std::move(config_lines);
  options.env = {"SITEAGENT_TEST_RECONNECT_PAUSE_MS=100"};
  return options;
}


// A parameterised test's name: its case's.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Every entry of the site directory with its bytes.
std::map<std::string, std::string> SiteDir(const Node& node) {
  std::map<std::string, std::string> files;
  for (const auto& name : node.SiteDirEntries()) {
    files[name] = testing::ReadFile(node.dir() + "/sites-enabled/" + name);
  }
  return files;
}

// The children of `pid` that the kernel lists.
std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> children;
  std::istringstream in(testing::ReadFile(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  for (pid_t child; in >> child;) children.insert(child);
  return children;
}

std::string Title(pid_t pid) {
  std::string title = testing::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  std::replace(title.begin(), title.end(), '\0', ' ');
  return title;
}

std::set<pid_t> NginxWorkers(pid_t master) {
  std::set<pid_t> workers;
  for (pid_t child : ChildrenOf(master)) {
    if (Title(child).starts_with("nginx: worker process")) workers.insert(child);
  }
  return workers;
}

// ---------------------------------------------------------------------------
// An agent killed while nginx tests its change.

// A directory whose `nginx` holds an `nginx -t` while <work>/hold exists:
// it touches <work>/held, waits (at most a minute) for the hold file to go
// and fails. Every other run goes to the node's nginx.
std::string HoldingNginxBin(const Node& node) {
  const std::string bin = node.work() + "/hold-bin";
  fs::create_directories(bin);
  testing::WriteFile(bin + "/nginx", fmt::format("#!/bin/sh\n"
                                                 "if [ \"$1\" = -t ] && [ -e {0}/hold ]; then\n"
                                                 "  : >{0}/held\n"
                                                 "  i=0\n"
                                                 "  while [ -e {0}/hold ] && [ $i -lt 600 ]; do\n"
                                                 "    sleep 0.1\n"
                                                 "    i=$((i + 1))\n"
                                                 "  done\n"
                                                 "  exit 1\n"
                                                 "fi\n"
                                                 "exec /etc/nginx/bin/nginx \"$@\"\n",
                                                 node.work()));
  ::chmod((bin + "/nginx").c_str(), 0755);
  return bin;
}

struct CrashCase {
  const char* name;
  std::string config_lines;  // of the agent that is killed
  // Site 1's change in the killed agent: what it was, given the port both
  // versions serve on, a port another process holds and a second backend.
  nlohmann::json (*change)(int port, int held, int backend);
  // The master was reloaded with the change before the agent died (the
  // test does it while the agent is gone).
  bool master_took_it = false;
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

nlohmann::json MovedToAnotherBackend(int port, int, int backend) {
  return Website(1, {"one.test"}, {std::to_string(port)}, backend);
}

nlohmann::json WithMissingCertificate(int port, int held, int backend) {
  auto site = MovedToAnotherBackend(port, held, backend);
  site["cert_filename"] = "missing.pem";  // nginx -t refuses it
  site["key_filename"] = "missing.key";
  return site;
}

nlohmann::json OnAHeldPort(int, int held, int backend) {
  return Website(1, {"one.test"}, {std::to_string(held)}, backend);
}

class E2ECrash : public NodeTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(E2ECrash, KilledChangeIsPutBackBeforeTheNextOne) {
  const CrashCase& c = GetParam();
  const int one = node_.StartBackend("one");
  const int two = node_.StartBackend("two");
  const int port = FreePort();
  const int held = FreePort();
  PortHolder holder(held);
  ASSERT_TRUE(holder.ok());
  const auto site = Website(1, {"one.test"}, {std::to_string(port)}, one);
  const auto change = c.change(port, held, two);
  const std::string hold = node_.work() + "/hold";
  const std::string held_marker = node_.work() + "/held";

  // The first agent applies site 1, then dies while nginx tests its change.
  Node::AgentOptions slow = ShortPause(c.config_lines);
  slow.path = fmt::format("{}:{}/bin:{}", HoldingNginxBin(node_), node_.dir(), kSystemPath);
  const int mgt = node_.StartMgt({Event("website", site)});
  node_.StartAgent(mgt, slow);
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0]["err"], false) << answers[0];
  ASSERT_TRUE(node_.WaitServed(port, "one.test", "backend one "));
  testing::WriteFile(hold, "");
  node_.StartMgt({Event("website", change)}, mgt);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(held_marker); }, 20s)) << "no nginx -t was held";
  ASSERT_EQ(testing::ReadFile(node_.SitePath(1)), RenderSite(change)) << "killed before the change was written";
  EXPECT_TRUE(fs::exists(kJournal)) << "no journal while nginx tests the change";
  node_.agent()->Signal(SIGKILL);
  ASSERT_TRUE(node_.agent()->Wait(5s));
  fs::remove(hold);
  if (c.master_took_it) {
    ASSERT_EQ(::kill(node_.NginxPid(), SIGHUP), 0);
    ASSERT_TRUE(node_.WaitServed(port, "one.test", "backend two "));
  }

  // A new agent has put site 1 back, byte for byte, by the time it answers
  // its first event, and nginx runs it again.
  node_.StartMgt({{{"type", "ping"}}}, mgt);
  node_.StartAgent(mgt, ShortPause());
  ASSERT_EQ(node_.WaitAnswers(1).size(), 1u);
  EXPECT_EQ(testing::ReadFile(node_.SitePath(1)), RenderSite(site));
  EXPECT_EQ(node_.SiteDirEntries(), std::vector<std::string>{"IF_backend_1"});
  EXPECT_TRUE(node_.WaitServed(port, "one.test", "backend one "));
  EXPECT_NE(node_.AgentLog().find("[controller] [WARN] Rolled back an interrupted change; sites put back: 1\n"),
            std::string::npos);

  // The next change goes through beside it.
  node_.StartMgt({Event("website", Website(2, {"two.test"}, {std::to_string(port)}, two))}, mgt);
  answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0];
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_1", "IF_backend_2"}));
  EXPECT_EQ(testing::ReadFile(node_.SitePath(1)), RenderSite(site));
  EXPECT_TRUE(node_.WaitServed(port, "two.test", "HB-CE-SUID: 2\n"));
  EXPECT_TRUE(node_.WaitServed(port, "one.test", "backend one "));
}

INSTANTIATE_TEST_SUITE_P(
    , E2ECrash,
    ::testing::Values(CrashCase{"AcceptedChange", "", MovedToAnotherBackend},
                      // As if the agent died after the reload signal, before
                      // the change was committed.
                      CrashCase{"AcceptedChangeTheMasterRuns", "", MovedToAnotherBackend, true},
                      CrashCase{"ChangeTheTestRefuses", "", WithMissingCertificate},
                      // The master was signalled and refused; the test that
                      // finds the reason is running.
                      CrashCase{"ChangeTheMasterRefusedOnRefusal", "nginx_test: on_refusal\n", OnAHeldPort}),
    CaseName<CrashCase>);

// ---------------------------------------------------------------------------
// nginx not running: nothing is applied and no record is blamed.

enum class PidFile { kMissing, kEmpty, kDeadPid };

struct NoMasterCase {
  const char* name;
  PidFile pid_file;
};
void PrintTo(const NoMasterCase& c, std::ostream* os) { *os << c.name; }

class E2ENoMaster : public NodeTest, public ::testing::WithParamInterface<NoMasterCase> {};

TEST_P(E2ENoMaster, EveryChangeFailsWithTheReasonAndTheDiskStays) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const auto site = [&](int id, const std::string& host) {
    return Website(id, {host}, {std::to_string(port)}, backend);
  };
  testing::WriteFile(node_.SitePath(1), RenderSite(site(1, "s1.test")));
  testing::WriteFile(node_.SitePath(2), RenderSite(site(2, "s2.test")));
  node_.StopNginx();
  const pid_t dead = node_.NginxPid();
  // nginx's words for the pid file, as `nginx -s reload` says them.
  const std::string no_file =
      fmt::format("nginx: [error] open() \"{}\" failed (2: No such file or directory)", Node::kPidFile);
  const std::string empty = fmt::format("nginx: [error] invalid PID number \"\" in \"{}\"", Node::kPidFile);
  std::vector<std::string> reasons;
  switch (GetParam().pid_file) {
    case PidFile::kMissing:
      ASSERT_FALSE(fs::exists(Node::kPidFile));
      // `nginx -t` creates the pid file, empty, where there is none.
      reasons = {no_file, empty};
      break;
    case PidFile::kEmpty:
      testing::WriteFile(Node::kPidFile, "");
      reasons = {empty};
      break;
    case PidFile::kDeadPid:
      testing::WriteFile(Node::kPidFile, fmt::format("{}\n", dead));
      reasons = {fmt::format("nginx: [alert] kill({}, 1) failed (3: No such process)", dead)};
      break;
  }
  const auto gives_a_reason = [&](const std::string& msg) {
    return std::any_of(reasons.begin(), reasons.end(),
                       [&](const std::string& reason) { return msg.find(reason + "\n: exit status 1") != msg.npos; });
  };
  const auto before = SiteDir(node_);

  const int mgt = node_.StartMgt({
      Event("fullWebsite", nlohmann::json::array({site(1, "changed.test"), site(3, "s3.test")})),
      {{"wait_answers", 1}},
      Event("website", site(4, "s4.test")),
      Event("website", site(5, "s5.test")),
      Event("website", site(1, "changed.test")),
      {{"wait_answers", 4}},
      Event("website", site(6, "s6.test")),
      {{"wait_answers", 5}},
      Event("deleteWebsite", nlohmann::json::array({2})),
  });
  node_.StartAgent(mgt, ShortPause());
  auto answers = node_.WaitAnswers(6);
  ASSERT_EQ(answers.size(), 6u);
  const std::vector<std::string> types{"fullWebsite", "website", "website", "website", "website", "deleteWebsite"};
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["type"], types[i]) << i;
    EXPECT_EQ(answers[i]["err"], true) << answers[i];
    EXPECT_TRUE(gives_a_reason(answers[i]["msg"])) << answers[i]["msg"].get<std::string>();
  }
  EXPECT_EQ(SiteDir(node_), before);

  // With nginx back, the next change is applied.
  std::string why;
  ASSERT_TRUE(node_.StartNginx(&why)) << why;
  node_.StartMgt({Event("website", site(7, "s7.test"))}, mgt);
  answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0];
  EXPECT_EQ(testing::ReadFile(node_.SitePath(7)), RenderSite(site(7, "s7.test")));
  EXPECT_TRUE(node_.WaitServed(port, "s7.test", "HB-CE-SUID: 7\n"));
}

INSTANTIATE_TEST_SUITE_P(, E2ENoMaster,
                         ::testing::Values(NoMasterCase{"Missing", PidFile::kMissing},
                                           NoMasterCase{"Empty", PidFile::kEmpty},
                                           NoMasterCase{"NamingADeadProcess", PidFile::kDeadPid}),
                         CaseName<NoMasterCase>);

// ---------------------------------------------------------------------------
// Testing only on refusal: a full synchronisation leaves out the record the
// master refuses.

using E2EOnRefusal = NodeTest;

TEST_F(E2EOnRefusal, FullSyncLeavesOutTheRecordTheMasterRefuses) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int held = FreePort();
  PortHolder holder(held);
  ASSERT_TRUE(holder.ok());
  const auto a = Website(1, {"a.test"}, {std::to_string(port)}, backend);
  const auto b = Website(2, {"b.test"}, {std::to_string(held)}, backend);
  const auto c = Website(3, {"c.test"}, {std::to_string(port)}, backend);
  const int mgt = node_.StartMgt({
      Event("website", a),
      {{"wait_answers", 1}},
      Event("fullWebsite", nlohmann::json::array({a, b, c})),
  });
  node_.StartAgent(mgt, ShortPause("nginx_test: on_refusal\n"));
  auto answers = node_.WaitAnswers(2, 60s);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[0]["err"], false) << answers[0];
  EXPECT_EQ(answers[1]["type"], "fullWebsite");
  EXPECT_EQ(answers[1]["err"], false) << answers[1];

  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_1", "IF_backend_3"}));
  EXPECT_EQ(testing::ReadFile(node_.SitePath(1)), RenderSite(a));
  EXPECT_EQ(testing::ReadFile(node_.SitePath(3)), RenderSite(c));
  EXPECT_TRUE(node_.WaitServed(port, "a.test", "HB-CE-SUID: 1\n"));
  EXPECT_TRUE(node_.WaitServed(port, "c.test", "HB-CE-SUID: 3\n"));
  const std::string log = node_.AgentLog();
  const size_t warn = log.find("[controller] [WARN] ");
  ASSERT_NE(warn, std::string::npos) << log;
  EXPECT_NE(log.find(BindError(held), warn), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// siteagentd -r signals only nginx's master.

struct OneShot {
  int status = -1;  // exit status, -1 when it did not exit
  std::string log;
};

OneShot RunReloadFlag(const Node& node) {
  const std::string config = node.work() + "/oneshot.yml";
  testing::WriteFile(config, "reload_confirm_timeout: 2\n");
  const std::string err = node.work() + "/oneshot.err";
  ::unlink(err.c_str());
  Child oneshot({Node::BuildDir() + "/siteagentd", "-r", "-c", config},
                {fmt::format("PATH={}/bin:{}", node.dir(), kSystemPath)}, node.work() + "/oneshot.out", err,
                node.work());
  OneShot result;
  if (auto st = oneshot.Wait(30s); st && WIFEXITED(*st)) result.status = WEXITSTATUS(*st);
  result.log = testing::ReadFile(err);
  return result;
}

// A process the pid file names instead of nginx's master. Each passes all
// but one of the master's marks: root, nginx's master title, workers.
struct Impostor {
  const char* name;
  std::vector<std::string> argv;
  // It has started once its title begins so and it has these children
  // (each titled as nginx's workers are).
  std::string title;
  size_t children = 0;
};
void PrintTo(const Impostor& c, std::ostream* os) { *os << c.name; }

const std::string kFakeMaster = "exec -a 'nginx: master process /usr/sbin/nginx' /bin/sleep 1000";
const std::string kFakeWorker = "nginx: worker process 1000";

class E2EReloadFlag : public NodeTest, public ::testing::WithParamInterface<Impostor> {};

TEST_P(E2EReloadFlag, ReloadsOnlyNginxsMaster) {
  const Impostor& impostor = GetParam();
  if (::access(impostor.argv[0].c_str(), X_OK) != 0) GTEST_SKIP() << impostor.argv[0] << " is not installed";
  Child other(impostor.argv, {std::string("PATH=") + kSystemPath}, "/dev/null", "/dev/null", node_.work());
  std::set<pid_t> children;
  ASSERT_TRUE(WaitFor(
      [&] {
        children = ChildrenOf(other.pid());
        return Title(other.pid()).starts_with(impostor.title) && children.size() == impostor.children &&
               std::all_of(children.begin(), children.end(),
                           [](pid_t child) { return Title(child).starts_with(kFakeWorker); });
      },
      10s))
      << "title \"" << Title(other.pid()) << "\", children " << children.size();
  // The fake workers outlive a signalled impostor: they go when the test
  // ends, while they still have their title.
  struct KillFakeWorkers {
    const std::set<pid_t>& pids;
    ~KillFakeWorkers() {
      for (pid_t pid : pids) {
        if (Title(pid).starts_with(kFakeWorker)) ::kill(pid, SIGKILL);
      }
    }
  } kill_fake_workers{children};

  const std::string master = testing::ReadFile(Node::kPidFile);
  testing::WriteFile(Node::kPidFile, fmt::format("{}\n", other.pid()));
  OneShot refused = RunReloadFlag(node_);
  testing::WriteFile(Node::kPidFile, master);
  EXPECT_EQ(refused.status, 1) << refused.log;
  EXPECT_NE(refused.log.find("Failed to reload nginx conf: "), std::string::npos) << refused.log;
  EXPECT_TRUE(other.running()) << "the impostor was signalled";
  EXPECT_EQ(node_.ReloadCount(), 0);

  // The same command with the master's pid reloads it.
  const std::set<pid_t> workers = NginxWorkers(node_.NginxPid());
  ASSERT_FALSE(workers.empty());
  OneShot reloaded = RunReloadFlag(node_);
  EXPECT_EQ(reloaded.status, 0) << reloaded.log;
  EXPECT_EQ(node_.ReloadCount(), 1);
  const std::set<pid_t> now = NginxWorkers(node_.NginxPid());
  EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](pid_t w) { return !workers.contains(w); }))
      << "no new worker process";
}

INSTANTIATE_TEST_SUITE_P(
    , E2EReloadFlag,
    ::testing::Values(Impostor{"ASleep", {"/bin/sleep", "1000"}, "/bin/sleep"},
                      Impostor{"AMasterWithoutWorkers", {"/bin/bash", "-c", kFakeMaster}, "nginx: master process"},
                      Impostor{"AMasterNotRunByRoot",
                               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash",
                                "-c", "(exec -a 'nginx: worker process' /bin/sleep 1000) & " + kFakeMaster},
                               "nginx: master process", 1}),
    CaseName<Impostor>);

}  // namespace
}  // namespace siteagent::e2e
