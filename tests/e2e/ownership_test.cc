// A real node where another user owns, or may write, files that nginx
// includes: the agent replaces each with a root-owned file of the text it
// would write, never puts such a file back, and says so at ERROR.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/cron/cron.h"
#include "tests/e2e/node.h"

namespace siteagent::e2e {
namespace {

using E2EOwnership = NodeTest;

constexpr uid_t kOther = 65534;

// Gives `path` to another user with a mode that group and others may write.
void HandOver(const std::string& path) {
  ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0) << path;
}

bool RootOnly(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == 0644;
}

// The ERROR line for `name` under /etc/nginx, as the agent sees it.
std::string ReplacedLine(const std::string& name) {
  return fmt::format("[ERROR] Replaced /etc/nginx/{}, owned by uid {} with mode 0664, with a new file owned by uid 0",
                     name, kOther);
}

TEST_F(E2EOwnership, FilesOfAnotherUserAreReplacedAtStartAndWhenMet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const auto site = Website(20, {"own.test"}, {std::to_string(port)}, backend);
  const auto refused_site = [&] {
    auto w = Website(21, {"refused.test"}, {std::to_string(FreePort())}, backend);
    w["cert_filename"] = "missing.pem";  // nginx -t refuses it
    w["key_filename"] = "missing.key";
    return w;
  }();
  const std::string site_path = node_.SitePath(20);
  const std::string other_site = node_.SitePath(21);
  const std::string forbidden = node_.dir() + "/forbidden_pages/default_forbidden_page.html";
  const std::string challenge = node_.dir() + "/challenge_pages/challenge.html";

  // Before the agent starts: a site file with the record's own text, both
  // pages, all another user's.
  testing::WriteFile(site_path, RenderSite(site));
  HandOver(site_path);
  testing::WriteFile(forbidden, std::string(cron::builtinForbiddenPage()));
  HandOver(forbidden);
  testing::WriteFile(challenge, "<html>old</html>");
  HandOver(challenge);

  const int mgt = node_.StartMgt({Event("website", site)});
  node_.StartAgent(mgt, Node::WithEnv({"SITEAGENT_TEST_RECONNECT_PAUSE_MS=100"}));
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0].dump();
  EXPECT_TRUE(RootOnly(site_path));
  EXPECT_EQ(testing::ReadFile(site_path), RenderSite(site));
  EXPECT_EQ(node_.ReloadCount(), 0) << "the text was the record's: nginx is not run";
  ASSERT_TRUE(WaitFor([&] { return RootOnly(challenge); }, 10s, 100ms));
  ASSERT_TRUE(WaitFor([&] { return RootOnly(forbidden); }, 35s, 200ms));
  EXPECT_EQ(testing::ReadFile(forbidden), cron::builtinForbiddenPage());
  std::string log = node_.AgentLog();
  for (const char* name : {"sites-enabled/IF_backend_20", "forbidden_pages/default_forbidden_page.html",
                           "challenge_pages/challenge.html"}) {
    EXPECT_NE(log.find(ReplacedLine(name)), std::string::npos) << name << "\n" << log;
  }

  // While it runs: the other user takes the site file back and appends a
  // line; another site's file is theirs too, and its change is refused.
  HandOver(site_path);
  {
    std::string text = testing::ReadFile(site_path);
    testing::WriteFile(site_path, text + "include /etc/nginx/evil.conf;\n");
  }
  testing::WriteFile(other_site, RenderSite(Website(21, {"refused.test"}, {std::to_string(FreePort())}, backend)));
  HandOver(other_site);
  node_.StopMgt();
  node_.StartMgt({Event("website", site), Event("website", refused_site)}, mgt);
  answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0].dump();
  EXPECT_EQ(answers[1]["err"], true) << answers[1].dump();
  EXPECT_TRUE(RootOnly(site_path));
  EXPECT_EQ(testing::ReadFile(site_path), RenderSite(site)) << "the appended line is gone";
  // The other user's file is not put back after the refusal.
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_20"}));
  log = node_.AgentLog();
  EXPECT_NE(log.find(ReplacedLine("sites-enabled/IF_backend_21")), std::string::npos) << log;
  ASSERT_TRUE(node_.WaitServed(port, "own.test", "HB-CE-SUID: 20\n"));
}

}  // namespace
}  // namespace siteagent::e2e
