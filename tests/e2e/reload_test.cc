// A real node whose nginx.conf is Debian 12's stock one: answers match what
// nginx runs. A reload counts only when nginx's master has started new
// worker processes; a port that another process holds makes the master keep
// its old configuration, and the agent says so and puts the disk back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"
#include "utils/fd.h"

namespace siteagent::e2e {
namespace {

// The fixture builds the node from the Debian stock nginx.conf kept in the source tree, instead of
// the configuration the E2EReload and E2EApply fixtures use.
class E2EStockConf : public NodeTest {
 protected:
  E2EStockConf() : NodeTest(Node::SourceDir() + "/tests/nginx/debian-stock-nginx.conf") {}
};


// Makes a single request with no retry. It returns true only for a 200 reply whose body holds the
// line for this id; for id 7 it looks for "HB-CE-SUID: 7\n". A reply from another site therefore
// counts as not served. Tests call it right after the answer, so they rely on the answer arriving
// only once the reload has taken effect.
bool Served(int port, const std::string& host, int id) {
  auto reply = HttpGet(port, "/", host);
  return reply.status == 200 && reply.body.find(fmt::format("HB-CE-SUID: {}\n", id)) != std::string::npos;
}

// The stock configuration makes nginx print a warning about its proxy headers hash during the
// test. This test checks that the warning does not turn the answer into an error and does not stop
// the site from being served.
TEST_F(E2EStockConf, SiteIsAcceptedAndServedDespiteHashWarnings) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int mgt = node_.StartMgt({Event("website", Website(7, {"one.test"}, {std::to_string(port)}, backend))});
  node_.StartAgent(mgt);

  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0];
  // Served as soon as the answer is there: the reload was confirmed.
  EXPECT_TRUE(Served(port, "one.test", 7));
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_7"}));
  // nginx's warning is logged as one.
  const std::string log = node_.AgentLog();
  // The check takes the first line tagged "[ngcmd] [WARN] " and requires the hash message on that
  // same line. A warning split across several log entries fails the test.
  const size_t warn = log.find("[ngcmd] [WARN] ");
  ASSERT_NE(warn, std::string::npos) << log;
  EXPECT_NE(log.substr(warn, log.find('\n', warn) - warn).find("could not build optimal proxy_headers_hash"),
            std::string::npos);
}

// Site 7 asks for a port that another process keeps bound, so nginx's master cannot bind it and
// keeps its old configuration. Site 8, on a free port, must still be accepted afterwards.
TEST_F(E2EStockConf, HeldPortIsRefusedWithTheBindErrorAndTheNextSiteIsServed) {
  const int backend = node_.StartBackend("one");
  const int held = FreePort();
  // The holder must outlive every answer, so it stays in scope for the whole test.
  PortHolder holder(held);
  ASSERT_TRUE(holder.ok());
  const int port = FreePort();
  const int mgt = node_.StartMgt({
      Event("website", Website(7, {"held.test"}, {std::to_string(held)}, backend)),
      Event("website", Website(8, {"two.test"}, {std::to_string(port)}, backend)),
  });
  node_.StartAgent(mgt);

  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["err"], true);
  const std::string msg = answers[0]["msg"];
  EXPECT_TRUE(msg.starts_with("nginx did not apply the configuration: ")) << msg;
  EXPECT_NE(msg.find(BindError(held)), std::string::npos) << msg;
  EXPECT_EQ(answers[1]["err"], false) << answers[1];
  EXPECT_TRUE(Served(port, "two.test", 8));
  // Only site 8's file is left, because site 7's file was removed when the disk was put back.
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_8"}));
  // A test before the refused reload, the reload that restored the disk and
  // the next site; each reload a signal to the master, never `nginx -s
  // reload`.
  EXPECT_EQ(node_.NginxCalls(), (std::vector<std::string>{"-V", "-t", "-t", "-t"}));
}

// A full sync sends five records, and id 3 uses the held port. The sync as a whole answers without
// error. The refusal shows up only as a controller warning in the agent's log.
TEST_F(E2EStockConf, FullSyncServesEveryRecordButTheRefusedOne) {
  const int backend = node_.StartBackend("one");
  const int held = FreePort();
  PortHolder holder(held);
  ASSERT_TRUE(holder.ok());
  const int port = FreePort();
  auto list = nlohmann::json::array();
  for (int id = 1; id <= 5; ++id) {
    // All records except id 3 share one port and are told apart by their server names, s1.test to
    // s5.test.
    const int p = id == 3 ? held : port;
    list.push_back(Website(id, {fmt::format("s{}.test", id)}, {std::to_string(p)}, backend));
  }
  const int mgt = node_.StartMgt({Event("fullWebsite", list)});
  node_.StartAgent(mgt);

  // This call waits up to 60s for the single answer.
  auto answers = node_.WaitAnswers(1, 60s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false);
  EXPECT_EQ(node_.SiteDirEntries(),
            (std::vector<std::string>{"IF_backend_1", "IF_backend_2", "IF_backend_4", "IF_backend_5"}));
  for (int id : {1, 2, 4, 5}) EXPECT_TRUE(Served(port, fmt::format("s{}.test", id), id)) << id;
  const std::string log = node_.AgentLog();
  EXPECT_NE(log.find("[controller] [WARN] [nginx did not apply the configuration: "), std::string::npos) << log;
  EXPECT_NE(log.find(BindError(held)), std::string::npos);
}

// nginx is stopped before the agent starts. The one-shot reload must exit with status 1, and a
// later change must fail while the site file keeps its previous content.
TEST_F(E2EStockConf, StoppedNginxMakesAChangeFailAndKeepsTheDisk) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  auto site = Website(5, {"one.test"}, {std::to_string(port)}, backend);
  auto changed = Website(5, {"changed.test"}, {std::to_string(port)}, backend);
  node_.StopNginx();
  const std::string config = node_.work() + "/oneshot.yml";
  // A short reload_confirm_timeout keeps the one-shot run's wait for confirmation brief.
  testing::WriteFile(config, "reload_confirm_timeout: 2\n");
  // The node's own bin directory comes first in PATH, ahead of the system directories.
  const std::vector<std::string> env{fmt::format("PATH={}/bin:/usr/sbin:/usr/bin:/sbin:/bin", node_.dir())};
  {
    // The one-shot reload fails without a master.
    Child oneshot({Node::BuildDir() + "/siteagentd", "-r", "-c", config}, env, node_.work() + "/oneshot.out",
                  node_.work() + "/oneshot.err", node_.work());
    auto st = oneshot.Wait(30s);
    ASSERT_TRUE(st && WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 1) << testing::ReadFile(node_.work() + "/oneshot.err");
  }

  // The file is written straight to disk, so the change has a previous version the test can
  // compare against.
  testing::WriteFile(node_.SitePath(5), RenderSite(site));
  const int mgt = node_.StartMgt({Event("website", changed)});
  node_.StartAgent(mgt);
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], true);
  const std::string msg = answers[0]["msg"];
  // nginx's own words, for a pid file that is gone or empty.
  EXPECT_NE(msg.find("/etc/nginx/run/nginx.pid\""), std::string::npos) << msg;
  // The message ends with the exit status of the failed nginx command.
  EXPECT_TRUE(msg.ends_with(": exit status 1")) << msg;
  EXPECT_EQ(testing::ReadFile(node_.SitePath(5)), RenderSite(site));
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_5"}));
}

using E2EReload = NodeTest;

// With nginx running, the one-shot mode (-r) must exit with status 0, and exactly one reload must
// be counted.
TEST_F(E2EReload, OneShotReloadWaitsForNewWorkers) {
  const std::string config = node_.work() + "/oneshot.yml";
  testing::WriteFile(config, "reload_confirm_timeout: 5\n");
  const std::vector<std::string> env{fmt::format("PATH={}/bin:/usr/sbin:/usr/bin:/sbin:/bin", node_.dir())};
  Child oneshot({Node::BuildDir() + "/siteagentd", "-r", "-c", config}, env, node_.work() + "/oneshot.out",
                node_.work() + "/oneshot.err", node_.work());
  auto st = oneshot.Wait(30s);
  ASSERT_TRUE(st && WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0) << testing::ReadFile(node_.work() + "/oneshot.err");
  EXPECT_EQ(node_.ReloadCount(), 1);
}


// How many nginx commands a change costs, and whom it signals.
using E2EApply = NodeTest;

// Under the default nginx_test setting, each change runs one "-t" before the master is signalled.
TEST_F(E2EApply, DefaultChangeTestsOnceAndSignalsTheMaster) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int mgt = node_.StartMgt({Event("website", Website(7, {"one.test"}, {std::to_string(port)}, backend))});
  node_.StartAgent(mgt);
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0];
  EXPECT_TRUE(Served(port, "one.test", 7));
  // The agent's look at nginx's paths at its start, then one test.
  EXPECT_EQ(node_.NginxCalls(), (std::vector<std::string>{"-V", "-t"}));
  EXPECT_EQ(node_.ReloadCount(), 1);
}

// With nginx_test: on_refusal, an accepted change runs no nginx command. A refused one runs "-t"
// only after the master has kept its old configuration. The test covers a bad certificate and a
// held port.
TEST_F(E2EApply, OnRefusalChangeRunsNoNginxCommand) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int held = FreePort();
  PortHolder holder(held);
  ASSERT_TRUE(holder.ok());
  nlohmann::json refused = Website(8, {"bad.test"}, {std::to_string(port)}, backend);
  refused["cert_filename"] = "missing.pem";
  refused["key_filename"] = "missing.key";
  const int mgt = node_.StartMgt({
      Event("website", Website(7, {"one.test"}, {std::to_string(port)}, backend)),
      {{"wait_answers", 1}},
      Event("website", refused),
      {{"wait_answers", 2}},
      Event("website", Website(9, {"held.test"}, {std::to_string(held)}, backend)),
  });
  node_.StartAgent(mgt, Node::WithConfig("nginx_test: on_refusal\n"));
  auto answers = node_.WaitAnswers(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0];
  EXPECT_TRUE(Served(port, "one.test", 7));

  // Refused by nginx -t: the test's own text, as when the test comes first.
  EXPECT_EQ(answers[1]["err"], true);
  // This reproduces the refusal by hand. It writes site 8's rendered file, runs nginx -t with
  // stdout and stderr both going to t.out, then removes the file so the site directory is as the
  // agent left it.
  testing::WriteFile(node_.SitePath(8), RenderSite(refused));
  Child test({"/usr/sbin/nginx", "-t"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, node_.work() + "/t.out",
             node_.work() + "/t.out", node_.work());
  ASSERT_TRUE(test.Wait(30s));
  ::unlink(node_.SitePath(8).c_str());
  // Each run has its own time and pid.
  const auto plain = [](const std::string& text) {
    // The replacement strips each line's date, time and pid#number prefix but keeps the bracketed
    // level. For example, "1/2 3:4 [emerg] 56#56: x" becomes "[emerg] x".
    return std::regex_replace(text, std::regex("[0-9/]+ [0-9:]+ (\\[[a-z]+\\]) [0-9]+#[0-9]+: "), "$1 ");
  };
  // The agent's message must be exactly nginx -t's output followed by ": exit status 1".
  EXPECT_EQ(plain(answers[1]["msg"]), plain(testing::ReadFile(node_.work() + "/t.out") + ": exit status 1"));

  // Refused by the master alone: its bind error.
  EXPECT_EQ(answers[2]["err"], true);
  const std::string msg = answers[2]["msg"];
  EXPECT_TRUE(msg.starts_with("nginx did not apply the configuration: ")) << msg;
  EXPECT_NE(msg.find(BindError(held)), std::string::npos) << msg;

  // The master kept its old generation both times: no restoring reload;
  // the accepted change ran no nginx command.
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_7"}));
  // The expected calls are "-V" at start and one "-t" per refusal: the certificate refusal and the
  // bind refusal. The three reloads are all signals.
  EXPECT_EQ(node_.NginxCalls(), (std::vector<std::string>{"-V", "-t", "-t"}));
  EXPECT_EQ(node_.ReloadCount(), 3);
  EXPECT_TRUE(Served(port, "one.test", 7));
}

// The pid in the name gives each test process its own file, so parallel runs do not overwrite one
// another.
std::string StderrLogPath() { return "/tmp/siteagent-e2e-stderr-log-" + std::to_string(::getpid()) + ".conf"; }

// The node's nginx.conf with the master's log on stderr.
std::string StderrLogConf() {
  std::string conf = testing::ReadFile(Node::SourceDir() + "/tests/nginx/nginx.conf");
  // The regex rewrites every error_log directive that starts a line so that it logs to stderr at
  // notice level.
  conf = std::regex_replace(conf, std::regex("\nerror_log [^;]*;"), "\nerror_log stderr notice;");
  testing::WriteFile(StderrLogPath(), conf);
  return StderrLogPath();
}

class E2EStderrLog : public NodeTest {
 protected:
  E2EStderrLog() : NodeTest(StderrLogConf()) {}
  // The file is removed after each test.
  ~E2EStderrLog() override { ::unlink(StderrLogPath().c_str()); }
};

// With no error log file, the expected calls still include a "-t" even though no refusal happens.
// Under on_refusal the agent therefore tests first in this setup.
TEST_F(E2EStderrLog, OnRefusalTestsFirstWithoutALogFile) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int mgt = node_.StartMgt({Event("website", Website(7, {"one.test"}, {std::to_string(port)}, backend))});
  node_.StartAgent(mgt, Node::WithConfig("nginx_test: on_refusal\n"));
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0];
  EXPECT_TRUE(Served(port, "one.test", 7));
  EXPECT_EQ(node_.NginxCalls(), (std::vector<std::string>{"-V", "-t"}));
}

// The pid file is made to name a sleeping process. The agent must refuse to signal that process,
// must write no site and must count no reload.
TEST_F(E2EApply, PidFileNamingAnotherProcessMakesTheChangeFail) {
  Child bystander({"/bin/sleep", "1000"}, {}, "/dev/null", "/dev/null", node_.work());
  const std::string pid_file = "/etc/nginx/run/nginx.pid";
  const std::string master = testing::ReadFile(pid_file);
  testing::WriteFile(pid_file, std::to_string(bystander.pid()) + "\n");
  // The port 80 and backend 1 values never reach nginx, as the empty site directory and the zero
  // reload count confirm.
  const int mgt = node_.StartMgt({Event("website", Website(7, {"one.test"}, {"80"}, 1))});
  node_.StartAgent(mgt);
  auto answers = node_.WaitAnswers(1);
  // The master's pid is restored before any ASSERT runs, so a failing check cannot leave the pid
  // file naming the bystander.
  testing::WriteFile(pid_file, master);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], true);
  const std::string msg = answers[0]["msg"];
  EXPECT_NE(msg.find(fmt::format("process {} of the pid file \"{}\" is not nginx's master process", bystander.pid(),
                                 pid_file)),
            std::string::npos)
      << msg;
  EXPECT_TRUE(bystander.running()) << "the bystander was signalled";
  EXPECT_TRUE(node_.SiteDirEntries().empty());
  EXPECT_EQ(node_.ReloadCount(), 0);
}

}  // namespace
}  // namespace siteagent::e2e
