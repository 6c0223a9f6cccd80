// A real node: website, refused and unsafe records, deletion.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/node.h"

namespace siteagent::e2e {
namespace {

using E2ESite = NodeTest;

// A first website answers with type "website", err false and an empty msg, and nginx then serves
// the site.
TEST_F(E2ESite, WebsiteIsAnsweredAndServed) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int mgt = node_.StartMgt(
      {Event("website", Website(7, {"one.test"}, {std::to_string(port)}, backend))});
  node_.StartAgent(mgt);

  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["type"], "website");
  EXPECT_EQ(answers[0]["err"], false);
  EXPECT_EQ(answers[0]["msg"], "");

  ASSERT_TRUE(node_.WaitServed(port, "one.test", "backend one /"));
  // The backend's echo in the body shows that the path and query reach it unchanged.
  auto reply = HttpGet(port, "/hello?x=1", "one.test");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("backend one /hello?x=1\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("HB-CE-SUID: 7\n"), std::string::npos) << reply.body;
  EXPECT_EQ(node_.ReloadCount(), 1);
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_7"}));
}

TEST_F(E2ESite, RefusedRecordIsRolledBackAndAnsweredWithNginxText) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  auto good = Website(5, {"one.test"}, {std::to_string(port)}, backend);
  // Only the certificate and key names differ, so nginx -t's refusal comes from them alone.
  auto refused = good;  // nginx -t fails: the certificate does not exist
  refused["cert_filename"] = "missing.pem";
  refused["key_filename"] = "missing.key";
  const int mgt = node_.StartMgt(
      {Event("website", good), Event("website", refused)});
  node_.StartAgent(mgt);

  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["err"], false);
  EXPECT_EQ(answers[1]["type"], "website");
  EXPECT_EQ(answers[1]["err"], true);
  const std::string msg = answers[1]["msg"];
  EXPECT_NE(msg.find("cannot load certificate \"/etc/nginx/certs/missing.pem\""), std::string::npos)
      << msg;

  // The previous file is back byte for byte, no backup is left, nginx was
  // not reloaded again and still serves the previous configuration.
  const std::string expected = RenderSite(good);
  // This guard stops an empty rendering from matching an empty file in the byte comparison that
  // follows.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(testing::ReadFile(node_.SitePath(5)), expected);
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_5"}));
  EXPECT_EQ(node_.ReloadCount(), 1);
  ASSERT_TRUE(node_.WaitServed(port, "one.test", "HB-CE-SUID: 5\n"));
  auto reply = HttpGet(port, "/after", "one.test");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("backend one /after"), std::string::npos) << reply.body;
}

// Each unsafe record tries to inject through a different field: a server name, a port, an
// upstream, a certificate path containing "..", and the name of a new site 4 that contains a
// newline. None of them may write a file or run nginx.
TEST_F(E2ESite, UnsafeValuesAreRefusedAndChangeNothing) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  auto good = Website(3, {"one.test"}, {std::to_string(port)}, backend);
  std::vector<nlohmann::json> unsafe;
  unsafe.push_back(good);
  unsafe.back()["server_names"] = {"a; include /etc/shadow"};
  unsafe.push_back(good);
  unsafe.back()["ports"] = {std::to_string(port) + "; include /etc/shadow"};
  unsafe.push_back(good);
  unsafe.back()["upstreams"] = {"http://127.0.0.1:1;}server{listen 9"};
  unsafe.push_back(good);
  unsafe.back()["cert_filename"] = "../../shadow";
  unsafe.back()["key_filename"] = "key.pem";
  unsafe.push_back(Website(4, {"new.test\n    include /etc/shadow;"}, {"1"}, backend));

  std::vector<nlohmann::json> script{Event("website", good)};
  for (const auto& w : unsafe) script.push_back(Event("website", w));
  node_.StartAgent(node_.StartMgt(script));

  auto answers = node_.WaitAnswers(1 + unsafe.size());
  ASSERT_EQ(answers.size(), 1 + unsafe.size());
  EXPECT_EQ(answers[0]["err"], false);
  // Each refusal must come back as a website answer with err true and a non-empty msg.
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["type"], "website") << i;
    EXPECT_EQ(answers[i]["err"], true) << unsafe[i - 1].dump();
    EXPECT_NE(answers[i]["msg"], "") << i;
  }
  // Nothing changed: the first site's file, no other file, no nginx run
  // but the first site's test (and the agent's one look at nginx's
  // built-in paths at its start); its reload is a signal to the master.
  EXPECT_EQ(testing::ReadFile(node_.SitePath(3)), RenderSite(good));
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_3"}));
  // The calls show only the agent's "-V" at start and the first site's single "-t".
  EXPECT_EQ(node_.NginxCalls(), (std::vector<std::string>{"-V", "-t"}));
  EXPECT_TRUE(node_.WaitServed(port, "one.test", "HB-CE-SUID: 3\n"));
}

TEST_F(E2ESite, DeleteWebsiteRemovesSiteFromDiskAndNginx) {
  const int backend = node_.StartBackend("one");
  const int port1 = FreePort();
  const int port2 = FreePort();
  const int mgt = node_.StartMgt({Event("website", Website(1, {"one.test"}, {std::to_string(port1)}, backend)),
                                  Event("website", Website(2, {"two.test"}, {std::to_string(port2)}, backend)),
                                  Event("deleteWebsite", nlohmann::json::array({1, 99}))});
  node_.StartAgent(mgt);

  auto answers = node_.WaitAnswers(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2]["type"], "deleteWebsite");
  EXPECT_EQ(answers[2]["err"], false);
  EXPECT_EQ(answers[2]["msg"], "");
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_2"}));
  // The removed site's port closes once the reload has taken effect.
  EXPECT_TRUE(WaitFor([&] { return HttpGet(port1, "/", "one.test", {}, 1s).status == 0; }, 10s));
  EXPECT_TRUE(node_.WaitServed(port2, "two.test", "HB-CE-SUID: 2\n"));
}

}  // namespace
}  // namespace siteagent::e2e
