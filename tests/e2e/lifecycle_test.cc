// A real node: reconnection, prompt shutdown, the one-shot modes.
#include <sys/wait.h>

#include <csignal>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"

namespace siteagent::e2e {
namespace {

using E2ELifecycle = NodeTest;

// True only when the child has been reaped and exited normally with exactly `code`. An empty
// optional (still running when the wait ended) or a death by signal both give false.
bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST_F(E2ELifecycle, ReconnectsAfterManagementServerRestart) {
  const int backend = node_.StartBackend("one");
  const int port1 = FreePort();
  const int port2 = FreePort();
  const int mgt = node_.StartMgt(
      {Event("website", Website(1, {"one.test"}, {std::to_string(port1)}, backend))});
  node_.StartAgent(mgt);
  ASSERT_EQ(node_.WaitAnswers(1).size(), 1u);

  node_.StopMgt();
  // The new management server listens on the old port, so the agent's unchanged configured address
  // reaches it on its next dial.
  node_.StartMgt({Event("website", Website(2, {"two.test"}, {std::to_string(port2)}, backend))},
                 mgt);
  const auto restarted = Clock::now();
  auto answers = node_.WaitAnswers(1, 20s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false);
  // The answer must come within 12 s of the restart, which bounds the agent's pause between
  // connection attempts.
  EXPECT_LT(Clock::now() - restarted, 12s);
  EXPECT_TRUE(node_.WaitServed(port2, "two.test", "HB-CE-SUID: 2\n"));
  // Site 1 arrived over the first connection and is still served, so the reconnection did not
  // discard what was applied earlier.
  EXPECT_TRUE(node_.WaitServed(port1, "one.test", "HB-CE-SUID: 1\n"));
  EXPECT_TRUE(node_.agent()->running());
}

TEST_F(E2ELifecycle, SigtermWhileConnectedExitsAtOnce) {
  node_.StartAgent(node_.StartMgt({{{"type", "ping"}}}));
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["type"], "pong");

  node_.agent()->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(node_.agent()->Wait(1s), 0));
}

TEST_F(E2ELifecycle, SigtermDuringThePauseExitsAtOnce) {
  // A fresh free port with no listener makes the dial fail. The log line below marks that the
  // agent has entered its pause, and SIGTERM is sent during that pause.
  node_.StartAgent(FreePort());  // nobody listens: the connection fails
  ASSERT_TRUE(WaitFor(
      [&] { return node_.AgentLog().find("Error occurred when handling controller") != std::string::npos; },
      15s));
  node_.agent()->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(node_.agent()->Wait(1s), 0));
}

TEST_F(E2ELifecycle, OneShotTestAndReloadJudgeTheNode) {
  // Runs siteagentd once with the given flag, a config path that nothing creates, and the node's
  // bin directory first on PATH. It returns the exit status, or an empty optional if the process
  // is still running after 30 s.
  auto run = [&](const std::string& flag) {
    Child child({Node::BuildDir() + "/siteagentd", flag, "-c", node_.work() + "/none.yml"},
                {fmt::format("PATH={}/bin:/usr/sbin:/usr/bin:/sbin:/bin", node_.dir())},
                node_.work() + "/oneshot.out", node_.work() + "/oneshot.log", node_.work());
    return child.Wait(30s);
  };
  EXPECT_TRUE(ExitedWith(run("-t"), 0)) << testing::ReadFile(node_.work() + "/oneshot.log");
  EXPECT_TRUE(ExitedWith(run("-r"), 0)) << testing::ReadFile(node_.work() + "/oneshot.log");

  // A site file with an unknown directive makes -t exit 1, and nginx's complaint reaches the
  // one-shot log.
  testing::WriteFile(node_.dir() + "/sites-enabled/IF_backend_9", "server { bogus; }");
  EXPECT_TRUE(ExitedWith(run("-t"), 1));
  EXPECT_NE(testing::ReadFile(node_.work() + "/oneshot.log").find("unknown directive \"bogus\""),
            std::string::npos);
}

}  // namespace
}  // namespace siteagent::e2e
