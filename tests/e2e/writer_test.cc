// A real node: the daemon writes as root only where only root can change
// what it writes; links that another user planted are replaced, never
// followed, and a directory that others could change stops the start.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"

namespace siteagent::e2e {
namespace {

namespace fs = std::filesystem;
using E2EWriter = NodeTest;

TEST_F(E2EWriter, PlantedLinksAreReplacedNotFollowed) {
  // What a user who could write in the site directory would leave there:
  // a link to a file of their own, and a link to a root-only file beside a
  // link where its backup goes.
  const std::string users_file = node_.work() + "/users_file";
  const std::string root_only = node_.work() + "/root_only";
  testing::WriteFile(users_file, "# the user's\n");
  ASSERT_EQ(::chown(users_file.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(users_file.c_str(), 0666), 0);
  // nginx itself includes what the links point to until they are replaced:
  // both hold text it accepts.
  const std::string secret = "# secret\n";
  testing::WriteFile(root_only, secret);
  ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
  fs::create_symlink(users_file, node_.SitePath(7));
  fs::create_symlink(root_only, node_.SitePath(8));
  fs::create_symlink(root_only, node_.dir() + "/sites-enabled/BAK_IF_backend_8");

  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int mgt = node_.StartMgt({Event("website", Website(7, {"seven.test"}, {std::to_string(port)}, backend)),
                                  Event("website", Website(8, {"eight.test"}, {std::to_string(port)}, backend))});
  node_.StartAgent(mgt);
  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["err"], false);
  EXPECT_EQ(answers[1]["err"], false);
  EXPECT_TRUE(node_.WaitServed(port, "seven.test", "HB-CE-SUID: 7\n"));
  EXPECT_TRUE(node_.WaitServed(port, "eight.test", "HB-CE-SUID: 8\n"));

  for (int id : {7, 8}) {
    SCOPED_TRACE(id);
    struct stat st {};
    ASSERT_EQ(::lstat(node_.SitePath(id).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(node_.AgentLog().find(fmt::format(
                  "[controller] [ERROR] Replaced the symbolic link /etc/nginx/sites-enabled/IF_backend_{} "
                  "with a new regular file; it was not followed",
                  id)),
              std::string::npos)
        << node_.AgentLog();
  }
  EXPECT_EQ(testing::ReadFile(users_file), "# the user's\n");
  EXPECT_EQ(testing::ReadFile(root_only), secret);
  for (const auto& e : fs::directory_iterator(node_.dir() + "/sites-enabled")) {
    if (!e.is_symlink()) {
      EXPECT_NE(testing::ReadFile(e.path().string()), secret) << e.path();
    }
  }

  // A link put in place of the challenge page directory while the daemon
  // runs: the page job writes nothing where it points.
  const std::string elsewhere = node_.work() + "/elsewhere";
  fs::create_directory(elsewhere);
  fs::remove_all(node_.dir() + "/challenge_pages");
  fs::create_directory_symlink(elsewhere, node_.dir() + "/challenge_pages");
  const std::string refused = "[cron] [ERROR] [/etc/nginx/challenge_pages is a symbolic link; it is not followed]";
  EXPECT_TRUE(WaitFor([&] { return node_.AgentLog().find(refused) != std::string::npos; }, 10s))
      << node_.AgentLog();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The start-up rule on the node's own directories: each case stops the
// daemon with exit status 1 and a line that names the directory and the fix.
TEST_F(E2EWriter, StartRefusesDirectoriesOthersCouldChange) {
  const int mgt = node_.StartMgt({});
  struct Case {
    std::string setup;  // what is done to the node
    std::function<void()> apply;
    std::function<void()> undo;
    std::string line;
  };
  const std::string sites = node_.dir() + "/sites-enabled";
  const std::string pages = node_.dir() + "/forbidden_pages";
  const std::vector<Case> cases = {
      {"site directory writable by all", [&] { ::chmod(sites.c_str(), 0777); },
       [&] { ::chmod(sites.c_str(), 0755); },
       "[main] [FATAL] [Refusing to start: /etc/nginx/sites-enabled is writable by group or others (mode 0777): "
       "chmod go-w /etc/nginx/sites-enabled]"},
      {"nginx root owned by a user", [&] { (void)::chown(node_.dir().c_str(), 1000, 1000); },
       [&] { (void)::chown(node_.dir().c_str(), 0, 0); },
       "[main] [FATAL] [Refusing to start: /etc/nginx is owned by uid 1000, not root: chown root /etc/nginx]"},
      {"page directory group-writable", [&] { ::chmod(pages.c_str(), 0775); },
       [&] { ::chmod(pages.c_str(), 0755); },
       "[main] [FATAL] [Refusing to start: /etc/nginx/forbidden_pages is writable by group or others (mode 0775): "
       "chmod go-w /etc/nginx/forbidden_pages]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    c.apply();
    node_.StartAgent(mgt);
    const std::optional<int> status = node_.agent()->Wait(10s);
    c.undo();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << node_.AgentLog();
    EXPECT_NE(node_.AgentLog().find(c.line), std::string::npos) << node_.AgentLog();
  }
}

}  // namespace
}  // namespace siteagent::e2e
