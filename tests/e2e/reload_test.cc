// A real node whose nginx.conf is Debian 12's stock one: answers match what
// nginx runs. A reload counts only when nginx's master has started new
// worker processes; a port that another process holds makes the master keep
// its old configuration, and the agent says so and puts the disk back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"
#include "utils/fd.h"

namespace siteagent::e2e {
namespace {

class E2EStockConf : public NodeTest {
 protected:
  E2EStockConf() : NodeTest(Node::SourceDir() + "/tests/nginx/debian-stock-nginx.conf") {}
};

// Another service listening on 127.0.0.1:port for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::listen(fd_.get(), 1) == 0;
  }
  bool ok() const { return ok_; }

 private:
  utils::UniqueFd fd_;
  bool ok_ = false;
};

std::string BindError(int port) {
  return fmt::format("bind() to 0.0.0.0:{} failed (98: Address already in use)", port);
}

bool Served(int port, const std::string& host, int id) {
  auto reply = HttpGet(port, "/", host);
  return reply.status == 200 && reply.body.find(fmt::format("HB-CE-SUID: {}\n", id)) != std::string::npos;
}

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
  const size_t warn = log.find("[ngcmd] [WARN] ");
  ASSERT_NE(warn, std::string::npos) << log;
  EXPECT_NE(log.substr(warn, log.find('\n', warn) - warn).find("could not build optimal proxy_headers_hash"),
            std::string::npos);
}

TEST_F(E2EStockConf, HeldPortIsRefusedWithTheBindErrorAndTheNextSiteIsServed) {
  const int backend = node_.StartBackend("one");
  const int held = FreePort();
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
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_8"}));
  // The refused reload, the reload that restored the disk, the next site.
  EXPECT_EQ(node_.ReloadCount(), 3);
}

TEST_F(E2EStockConf, FullSyncServesEveryRecordButTheRefusedOne) {
  const int backend = node_.StartBackend("one");
  const int held = FreePort();
  PortHolder holder(held);
  ASSERT_TRUE(holder.ok());
  const int port = FreePort();
  auto list = nlohmann::json::array();
  for (int id = 1; id <= 5; ++id) {
    const int p = id == 3 ? held : port;
    list.push_back(Website(id, {fmt::format("s{}.test", id)}, {std::to_string(p)}, backend));
  }
  const int mgt = node_.StartMgt({Event("fullWebsite", list)});
  node_.StartAgent(mgt);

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

TEST_F(E2EStockConf, StoppedNginxMakesAChangeFailAndKeepsTheDisk) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  auto site = Website(5, {"one.test"}, {std::to_string(port)}, backend);
  auto changed = Website(5, {"changed.test"}, {std::to_string(port)}, backend);
  node_.StopNginx();
  const std::string config = node_.work() + "/oneshot.yml";
  testing::WriteFile(config, "reload_confirm_timeout: 2\n");
  const std::vector<std::string> env{fmt::format("PATH={}/bin:/usr/sbin:/usr/bin:/sbin:/bin", node_.dir())};
  {
    // The one-shot reload fails without a master.
    Child oneshot({Node::BuildDir() + "/siteagentd", "-r", "-c", config}, env, node_.work() + "/oneshot.out",
                  node_.work() + "/oneshot.err", node_.work());
    auto st = oneshot.Wait(30s);
    ASSERT_TRUE(st && WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 1) << testing::ReadFile(node_.work() + "/oneshot.err");
  }

  testing::WriteFile(node_.SitePath(5), RenderSite(site));
  const int mgt = node_.StartMgt({Event("website", changed)});
  node_.StartAgent(mgt);
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], true);
  const std::string msg = answers[0]["msg"];
  // nginx's own words, for a pid file that is gone or empty.
  EXPECT_NE(msg.find("/etc/nginx/run/nginx.pid\""), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(": exit status 1")) << msg;
  EXPECT_EQ(testing::ReadFile(node_.SitePath(5)), RenderSite(site));
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_5"}));
}

using E2EReload = NodeTest;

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

}  // namespace
}  // namespace siteagent::e2e
