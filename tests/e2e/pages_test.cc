// A real node: the challenge page and the default forbidden page as nginx
// serves them to a blocked request.
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "pkg/cron/cron.h"
#include "tests/e2e/node.h"

namespace siteagent::e2e {
namespace {

using E2EPages = NodeTest;

const std::vector<std::string> kAttack{"X-Test-Attack: 1"};

TEST_F(E2EPages, BlockedRequestGetsChallengeOrForbiddenPage) {
  const int backend = node_.StartBackend("one");
  const int challenged = FreePort();
  const int plain = FreePort();
  auto with_challenge = Website(1, {"c.test"}, {std::to_string(challenged)}, backend);
  with_challenge["challenge_enabled"] = true;
  const int mgt = node_.StartMgt({Event("website", with_challenge),
                                  Event("website", Website(2, {"p.test"}, {std::to_string(plain)}, backend))});
  node_.StartAgent(mgt);
  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[0]["err"], false);
  ASSERT_EQ(answers[1]["err"], false);
  ASSERT_TRUE(node_.WaitServed(plain, "p.test", "HB-CE-SUID: 2\n"));
  ASSERT_TRUE(node_.WaitServed(challenged, "c.test", "HB-CE-SUID: 1\n"));

  // The challenge page: served in place of the site, with a fresh timestamp.
  const std::regex stamp("var n= (\\d+) ;");
  HttpReply reply;
  std::smatch m;
  ASSERT_TRUE(WaitFor(
      [&] {
        reply = HttpGet(challenged, "/private", "c.test", kAttack);
        return reply.status == 200 && std::regex_search(reply.body, m, stamp);
      },
      15s, 200ms))
      << reply.status << " " << reply.body;
  const long long rendered = std::stoll(m[1].str());
  EXPECT_LE(std::llabs(static_cast<long long>(std::time(nullptr)) - rendered), 10);
  EXPECT_NE(reply.body.find("__waf_verified"), std::string::npos);

  // Without the challenge: 403 with the default forbidden page, once the
  // guard has written it (at second 0 or 30).
  const std::string page_path = node_.dir() + "/forbidden_pages/default_forbidden_page.html";
  ASSERT_TRUE(WaitFor([&] { return testing::ReadFile(page_path) == cron::builtinForbiddenPage(); },
                      35s, 200ms));
  reply = HttpGet(plain, "/private", "p.test", kAttack);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, cron::builtinForbiddenPage());

  // A 403 of the backend itself is passed through unchanged.
  reply = HttpGet(plain, "/status/403", "p.test");
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.find("backend one /status/403"), std::string::npos) << reply.body;
}

TEST_F(E2EPages, TamperedForbiddenPageIsRestored) {
  const std::string page_path = node_.dir() + "/forbidden_pages/default_forbidden_page.html";
  testing::WriteFile(page_path, "<html>tampered</html>");
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  node_.StartAgent(node_.StartMgt({Event("website", Website(1, {"p.test"}, {std::to_string(port)}, backend))}));
  ASSERT_EQ(node_.WaitAnswers(1).size(), 1u);
  ASSERT_TRUE(node_.WaitServed(port, "p.test", "HB-CE-SUID: 1\n"));

  // nginx serves whatever the file holds, until the guard restores it.
  auto reply = HttpGet(port, "/", "p.test", kAttack);
  if (testing::ReadFile(page_path) != cron::builtinForbiddenPage()) {
    EXPECT_EQ(reply.body, "<html>tampered</html>");
  }
  ASSERT_TRUE(WaitFor([&] { return testing::ReadFile(page_path) == cron::builtinForbiddenPage(); },
                      35s, 200ms));
  reply = HttpGet(port, "/", "p.test", kAttack);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, cron::builtinForbiddenPage());
}

}  // namespace
}  // namespace siteagent::e2e
