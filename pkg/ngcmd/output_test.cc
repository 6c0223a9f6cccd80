/*
 * Checks the parsing of nginx's output against lines in both of nginx's forms and against text
 * that only resembles them. The cases fix which prefix yields a level, when a pid is read, when
 * bind_given_up is set, how ClassifyReloadOutput reaches its verdict and warnings, and how
 * ParseNginxOutput splits text.
 */
#include "pkg/ngcmd/output.h"

#include <gtest/gtest.h>

namespace siteagent::ngcmd {
namespace {

// Lines as Debian's nginx 1.22 prints them on `nginx -s reload` (stderr
// before the log is open, or its error log on stderr) and writes to its log.
TEST(NginxOutputTest, LinesAndLevels) {
  // Each case gives the expected level and pid. The last cases show that a line keeps its level
  // when its pid field is not a number or has ten digits, and then reports pid 0. A missing
  // timestamp, another date form or an unknown level word leaves no level at all.
  const struct {
    std::string line;
    NginxLevel level;
    pid_t pid;
  } cases[] = {
      {"2026/12/16 20:34:35 [notice] 14256#14256: signal process started", NginxLevel::kNotice, 14256},
      {"nginx: [notice] signal process started", NginxLevel::kNotice, 0},
      {"nginx: [warn] could not build optimal proxy_headers_hash, you should increase either "
       "proxy_headers_hash_max_size: 512 or proxy_headers_hash_bucket_size: 64; ignoring "
       "proxy_headers_hash_bucket_size",
       NginxLevel::kWarn, 0},
      {"2026/12/16 20:34:35 [warn] 7#7: conflicting server name \"a\" on 0.0.0.0:80, ignored", NginxLevel::kWarn,
       7},
      {"2026/12/16 20:34:35 [info] 9#9: *1 client closed connection", NginxLevel::kInfo, 9},
      {"2026/12/16 20:34:35 [debug] 9#9: epoll add event", NginxLevel::kDebug, 9},
      {"nginx: [error] invalid PID number \"\" in \"/run/nginx.pid\"", NginxLevel::kError, 0},
      {"nginx: [error] open() \"/run/nginx.pid\" failed (2: No such file or directory)", NginxLevel::kError, 0},
      {"2026/12/16 20:34:35 [crit] 311#311: *7 SSL_do_handshake() failed", NginxLevel::kCrit, 311},
      {"nginx: [alert] could not open error log file: open() \"/var/log/nginx/error.log\" failed (13: "
       "Permission denied)",
       NginxLevel::kAlert, 0},
      {"2026/12/16 20:34:35 [emerg] 123#123: bind() to 0.0.0.0:8080 failed (98: Address already in use)",
       NginxLevel::kEmerg, 123},
      {"nginx: [emerg] unknown directive \"x\" in /etc/nginx/sites-enabled/IF_backend_7:3", NginxLevel::kEmerg,
       0},
      // Not nginx's forms.
      {"", NginxLevel::kNone, 0},
      {"something went wrong", NginxLevel::kNone, 0},
      {"a message mentioning [warn] in passing", NginxLevel::kNone, 0},
      {"nginx: configuration file /etc/nginx/nginx.conf test is successful", NginxLevel::kNone, 0},
      {"[emerg] 1#1: no timestamp", NginxLevel::kNone, 0},
      {"2026/12/16 20:34:35 [fatal] 1#1: no such level", NginxLevel::kNone, 0},
      {"2026-12-16 20:34:35 [emerg] 1#1: other date form", NginxLevel::kNone, 0},
      {"2026/12/16 20:34:35 [emerg] x#1: pid not a number", NginxLevel::kEmerg, 0},
      {"2026/12/16 20:34:35 [notice] 2910492214#6: pid too large", NginxLevel::kNotice, 0},
  };
  // Each case also checks that text is the whole input line and that bind_given_up stays false,
  // since no case here ends in the bind() retry message.
  for (const auto& c : cases) {
    const NginxLine got = ParseNginxLine(c.line);
    EXPECT_EQ(got.level, c.level) << c.line;
    EXPECT_EQ(got.pid, c.pid) << c.line;
    EXPECT_EQ(got.text, c.line);
    EXPECT_FALSE(got.bind_given_up) << c.line;
  }
}

// The master's last word after its bind() retries, and what only looks
// like it.
TEST(NginxOutputTest, BindGivenUp) {
  // The flag needs both a level of [emerg], in either form, and a message that ends right after
  // "still could not bind()". The [warn] line, the bare message and the one with " to x" after it
  // each lack one of these.
  EXPECT_TRUE(ParseNginxLine("2026/12/16 20:34:36 [emerg] 100#100: still could not bind()").bind_given_up);
  EXPECT_TRUE(ParseNginxLine("nginx: [emerg] still could not bind()").bind_given_up);
  EXPECT_FALSE(ParseNginxLine("2026/12/16 20:34:36 [warn] 100#100: still could not bind()").bind_given_up);
  EXPECT_FALSE(ParseNginxLine("still could not bind()").bind_given_up);
  EXPECT_FALSE(ParseNginxLine("2026/12/16 20:34:36 [emerg] 100#100: still could not bind() to x").bind_given_up);
}

TEST(NginxOutputTest, ReloadVerdict) {
  const std::string notice = "2026/12/16 20:34:35 [notice] 14256#14256: signal process started\n";
  const std::string warn = "nginx: [warn] could not build optimal proxy_headers_hash\n";
  // As traced: notice + "\n" splits into the notice line and an empty line, and the empty line has
  // no level, so it fails. warn + error fails yet still counts its one warning, so classification
  // goes on past a failing line.
  const struct {
    std::string out;
    bool failed;
    size_t warnings;
  } cases[] = {
      {"", false, 0},
      {notice, false, 0},
      {notice + notice, false, 0},
      {warn, false, 1},
      {warn + warn + notice, false, 2},
      {"2026/12/16 20:34:35 [info] 1#1: x\n", false, 0},
      {"nginx: [notice] no final line feed", false, 0},
      {"\n", true, 0},
      {notice + "\n", true, 0},
      {"unknown text\n", true, 0},
      {warn + "nginx: [error] invalid PID number \"\" in \"/run/nginx.pid\"\n", true, 1},
      {"nginx: [crit] x\n", true, 0},
      {"nginx: [alert] x\n", true, 0},
      {"nginx: [emerg] x\n", true, 0},
  };
  for (const auto& c : cases) {
    const ReloadOutput got = ClassifyReloadOutput(c.out);
    EXPECT_EQ(got.failed, c.failed) << c.out;
    EXPECT_EQ(got.warnings.size(), c.warnings) << c.out;
  }
  // The warning is a view of its line without the line feed.
  EXPECT_EQ(ClassifyReloadOutput(warn).warnings.front(), warn.substr(0, warn.size() - 1));
}

TEST(NginxOutputTest, SplitsAtLineFeeds) {
  // "" has no lines, "a\n" has one, and "\n\n" has two empty ones, because a final line feed opens
  // no further line.
  EXPECT_TRUE(ParseNginxOutput("").empty());
  EXPECT_EQ(ParseNginxOutput("a\n").size(), 1u);
  EXPECT_EQ(ParseNginxOutput("a\nb").size(), 2u);
  EXPECT_EQ(ParseNginxOutput("\n\n").size(), 2u);
}

}  // namespace
}  // namespace siteagent::ngcmd
