/*
 * Tests the path finders. ParseBuildPaths is checked on a packaged nginx's configure line and on
 * one with no arguments. MainConfPaths is checked over a table of nginx.conf texts with fixed
 * build paths. NginxPathCache is checked against a fake nginx whose -V answer comes from a file
 * beside its program.
 */
#include "pkg/ngcmd/nginx_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fake_nginx.h"
#include "tests/support/temp_dir.h"

namespace siteagent::ngcmd {
namespace {

using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;

TEST(NginxPathsTest, BuildPaths) {
  const BuildPaths debian = ParseBuildPaths(
      "nginx version: nginx/1.22.1\nconfigure arguments: --with-cc-opt='-g -O2' --prefix=/usr/share/nginx "
      "--conf-path=/etc/nginx/nginx.conf --http-log-path=/var/log/nginx/access.log --error-log-path=stderr "
      "--lock-path=/var/lock/nginx.lock --pid-path=/run/nginx.pid --modules-path=/usr/lib/nginx/modules\n");
  EXPECT_EQ(debian.prefix, "/usr/share/nginx/");
  EXPECT_EQ(debian.conf_path, "/etc/nginx/nginx.conf");
  EXPECT_EQ(debian.pid_path, "/run/nginx.pid");
  // "stderr" is kept as given here; only MainConfPaths turns it into an empty error_log.
  EXPECT_EQ(debian.error_log_path, "stderr");

  // With no configure arguments, every field keeps its built-in default.
  const BuildPaths plain = ParseBuildPaths("nginx version: nginx/1.25.0\nconfigure arguments:\n");
  EXPECT_EQ(plain.prefix, "/usr/local/nginx/");
  EXPECT_EQ(MainConfPaths("", plain).pid_file, "/usr/local/nginx/logs/nginx.pid");
  EXPECT_EQ(MainConfPaths("", plain).error_log, "/usr/local/nginx/logs/error.log");
}

TEST(NginxPathsTest, MainConfiguration) {
  BuildPaths debian;
  debian.prefix = "/usr/share/nginx/";
  debian.pid_path = "/run/nginx.pid";
  debian.error_log_path = "stderr";
  // The built-in error log is "stderr", so every case without a top-level file error_log expects
  // an empty log. A '}' inside quotes does not close the block, and a quoted space stays in the
  // path. A pid inside http's block, after its inner server block closes, is still at depth 1 and
  // does not count.
  const struct {
    const char* name;
    std::string conf;
    std::string pid;
    std::string log;
  } cases[] = {
      {"Debian's stock top level",
       "user www-data;\nworker_processes auto;\npid /run/nginx.pid;\ninclude /etc/nginx/modules-enabled/*.conf;\n"
       "events {\n\tworker_connections 768;\n}\nhttp {\n\terror_log /var/log/nginx/error.log;\n}\n",
       "/run/nginx.pid", ""},
      {"nothing given", "events {}\n", "/run/nginx.pid", ""},
      {"top level", "pid /x/n.pid;\nerror_log /x/error.log warn;\n", "/x/n.pid", "/x/error.log"},
      {"relative to the prefix", "pid run/n.pid;\nerror_log logs/e.log;\n", "/usr/share/nginx/run/n.pid",
       "/usr/share/nginx/logs/e.log"},
      {"blocks and comments do not count",
       "# pid /c.pid;\nhttp { server { error_log /s.log; } pid /h.pid; }\nstream { error_log /t.log; }\n",
       "/run/nginx.pid", ""},
      {"quotes, braces in quotes", "http { return 200 \"}\"; }\npid \"/q p.pid\";\nerror_log '/q.log';\n",
       "/q p.pid", "/q.log"},
      {"the first file log", "error_log stderr;\nerror_log syslog:server=x;\nerror_log /f.log;\nerror_log /g.log;\n",
       "/run/nginx.pid", "/f.log"},
      {"only non-file logs", "error_log memory:32m debug;\n", "/run/nginx.pid", ""},
  };
  for (const auto& c : cases) {
    const NginxPaths got = MainConfPaths(c.conf, debian);
    EXPECT_EQ(got.pid_file, c.pid) << c.name;
    EXPECT_EQ(got.error_log, c.log) << c.name;
  }
}

// The fake answers -V from version.out, giving a temporary prefix and conf path. "/bb.pid" is one
// byte longer than "/a.pid", so the size check catches the rewrite even when both writes share an
// mtime. The second Get with an unchanged file and the third with a changed one add no -V call.
TEST(NginxPathsTest, CacheRunsVersionOnceAndRereadsChangedConf) {
  TempDir dir;
  siteagent::testing::FakeNginx nginx;
  const std::string conf = dir / "nginx.conf";
  nginx.SetTest("", 0);
  // The fake answers -V from its own file.
  WriteFile(nginx.path().substr(0, nginx.path().rfind('/')) + "/version.out",
            "configure arguments: --prefix=" + dir.path() + " --conf-path=" + conf + " --pid-path=/run/nginx.pid\n");
  WriteFile(conf, "pid /a.pid;\n");
  NginxPathCache cache(nginx.options());
  NginxPaths paths;
  ASSERT_TRUE(cache.Get(&paths).ok());
  EXPECT_EQ(paths.pid_file, "/a.pid");
  // The conf has no error_log and -V gives no --error-log-path, so the built-in "logs/error.log"
  // is resolved under the temporary prefix.
  EXPECT_EQ(paths.error_log, dir.path() + "/logs/error.log");
  ASSERT_TRUE(cache.Get(&paths).ok());
  WriteFile(conf, "pid /bb.pid;\n");
  ASSERT_TRUE(cache.Get(&paths).ok());
  EXPECT_EQ(paths.pid_file, "/bb.pid");
  EXPECT_EQ(nginx.Calls(), std::vector<std::string>{"-V"});

  ::unlink(conf.c_str());
  // With nginx.conf gone, stat fails and Get returns that error.
  EXPECT_FALSE(cache.Get(&paths).ok());
}

}  // namespace
}  // namespace siteagent::ngcmd
