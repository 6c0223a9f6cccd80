/*
 * Tests the nginx command runner against a fake nginx that records each call (its arguments, or
 * "HUP" for a signal) and answers with canned output and exit status. Table tests pin the exact
 * error messages of NginxConfTest and NginxConfReload. The ReloadAndConfirm and TestAndReload
 * tests start a fake master that refuses reloads while a site file holds a given text, then check
 * which calls were made and in what order. Other tests capture stderr for log lines and use a
 * recording sink for metric names. Calls accumulate across the cases of one FakeNginx unless
 * ClearCalls is used.
 */
#include "pkg/ngcmd/ngcmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/ngcmd/process.h"
#include "tests/support/fake_nginx.h"
#include "tests/support/recording_sink.h"

namespace siteagent::ngcmd {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using siteagent::testing::FakeNginx;
using siteagent::testing::TempDir;

// Both success phrases that `nginx -t` must print; with either line missing, a zero exit still
// gives "nginx conf test error".
constexpr char kTestOk[] =
    "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
    "nginx: configuration file /etc/nginx/nginx.conf test is successful\n";
// A reload notice in error-log form (timestamp, level, pid#tid); it parses at notice level, so it
// never fails a reload.
constexpr char kNotice[] = "2026/12/16 20:34:35 [notice] 14256#14256: signal process started\n";

// Traced cases: a non-zero exit wraps the output as "<output>: exit status 1"; a zero exit with
// only one phrase, the phrases in another letter case, or no output at all gives the conf test
// error, so both exact phrases are needed.
TEST(NgcmdTest, ConfTestResults) {
  FakeNginx nginx;
  struct Case {
    std::string out;
    int status;
    std::string want;  // empty: success
  } cases[] = {
      {kTestOk, 0, ""},
      {"nginx: [emerg] unknown directive \"x\" in /etc/nginx/sites-enabled/IF_backend_7:3\n"
       "nginx: configuration file /etc/nginx/nginx.conf test failed\n",
       1,
       "nginx: [emerg] unknown directive \"x\" in /etc/nginx/sites-enabled/IF_backend_7:3\n"
       "nginx: configuration file /etc/nginx/nginx.conf test failed\n: exit status 1"},
      {"nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n", 0,
       "nginx conf test error: nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"},
      {"test is successful", 0, "nginx conf test error: test is successful"},
      {"Syntax Is Ok, Test Is Successful", 0, "nginx conf test error: Syntax Is Ok, Test Is Successful"},
      {"", 0, "nginx conf test error: "},
  };
  for (const auto& c : cases) {
    nginx.SetTest(c.out, c.status);
    EXPECT_EQ(NginxConfTest(nginx.options()).message(), c.want) << c.out;
  }
  // One `nginx -t` per case, so the list of calls is as long as the case table.
  EXPECT_EQ(nginx.Calls(), std::vector<std::string>(std::size(cases), "-t"));
}

// These cases follow ClassifyReloadOutput. Empty output and notice lines pass. A lone "\n" is one
// empty line with no level, so it fails. "[notice]" in mid-line has no "nginx: " or timestamp
// before it, so it gets no level and fails. A blank line after a notice fails the same way. Exit
// status 1 wraps the output with the run error whatever its levels.
TEST(NgcmdTest, ConfReloadResults) {
  FakeNginx nginx;
  struct Case {
    std::string out;
    int status;
    std::string want;  // empty: success
  } cases[] = {
      {"", 0, ""},
      // Debian's nginx reports every reload on stderr at notice level.
      {kNotice, 0, ""},
      {std::string(kNotice) + kNotice, 0, ""},
      {"nginx: [notice] signal process started\n", 0, ""},
      {"\n", 0, "nginx conf reload error: \n"},
      // Warnings are logged, not failures; errors and unknown text fail.
      {"2026/12/16 20:34:35 [warn] 1#1: conflicting server name \"a\" on 0.0.0.0:80, ignored\n", 0, ""},
      {std::string(kNotice) + "nginx: [warn] something\n", 0, ""},
      {"nginx: [error] something\n", 0, "nginx conf reload error: nginx: [error] something\n"},
      {"a message mentioning [notice] in passing\n", 0,
       "nginx conf reload error: a message mentioning [notice] in passing\n"},
      {std::string(kNotice) + "\n", 0, std::string("nginx conf reload error: ") + kNotice + "\n"},
      {"nginx: [error] invalid PID number \"\" in \"/run/nginx.pid\"\n", 1,
       "nginx: [error] invalid PID number \"\" in \"/run/nginx.pid\"\n: exit status 1"},
      {kNotice, 1, std::string(kNotice) + ": exit status 1"},
  };
  for (const auto& c : cases) {
    nginx.SetReload(c.out, c.status);
    EXPECT_EQ(NginxConfReload(nginx.options()).message(), c.want) << c.out;
  }
  EXPECT_EQ(nginx.Calls(), std::vector<std::string>(std::size(cases), "-s reload"));
}

// A [warn] line ahead of a notice leaves the reload successful and is written again at WARN
// through the "ngcmd" logger.
TEST(NgcmdTest, ReloadWarningsLoggedAtWarn) {
  FakeNginx nginx;
  nginx.SetReload("nginx: [warn] could not build optimal proxy_headers_hash\n" + std::string(kNotice), 0);
  CaptureStderr();
  EXPECT_TRUE(NginxConfReload(nginx.options()).ok());
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("[ngcmd] [WARN] nginx: [warn] could not build optimal proxy_headers_hash\n"));
}

// With a confirmer, the first reload succeeds with one new worker generation and one "nginx
// change" metric. After a site file gets "listen 8080", the fake master refuses.
TEST(NgcmdTest, ReloadAndConfirm) {
  testing::RecordingSink sink;
  TempDir sites;
  FakeNginx nginx;
  nginx.StartMaster();
  nginx.MasterRefusesWhileSiteHas(sites.path(), "listen 8080");
  bool signalled = false;
  EXPECT_TRUE(ReloadAndConfirm(nginx.options(), &signalled).ok());
  EXPECT_TRUE(signalled);
  EXPECT_EQ(nginx.Generations(), 1u);
  EXPECT_EQ(sink.lines("nginx change").size(), 1u);

  // The master keeps its workers and logs why: the reload failed.
  testing::WriteFile(sites / "IF_backend_1", "listen 8080;\n");
  // The message carries the master's [emerg] lines from its error log, ending with the one that
  // gives up binding; signalled stays true because the HUP was sent.
  EXPECT_EQ(ReloadAndConfirm(nginx.options(), &signalled).message(),
            "nginx did not apply the configuration: 2026/12/16 20:34:35 [emerg] 4242#4242: bind() to "
            "0.0.0.0:8080 failed (98: Address already in use)\n"
            "2026/12/16 20:34:36 [emerg] 4242#4242: still could not bind()");
  EXPECT_TRUE(signalled);
  EXPECT_EQ(sink.lines("nginx change").size(), 1u) << "a refused reload is no change";

  // The master is signalled by the agent itself, never by `nginx -s reload`.
  EXPECT_THAT(nginx.Calls(), ::testing::Each("HUP"));

  // No master: what `nginx -s reload` would say, and nothing is signalled.
  nginx.StopMaster();
  // With the master stopped, the pid file is gone. The error copies what `nginx -s reload` prints,
  // its kind is kNoMaster, nothing is signalled, and Calls still holds only "HUP".
  const errors::Error no_master = ReloadAndConfirm(nginx.options(), &signalled);
  EXPECT_THAT(no_master.message(), ::testing::AllOf(::testing::StartsWith("nginx: [error] open() \""),
                                                    ::testing::EndsWith("nginx.pid\" failed (2: No such file or "
                                                                        "directory)\n: exit status 1")));
  EXPECT_EQ(no_master.kind(), errors::Kind::kNoMaster);
  EXPECT_FALSE(signalled);
  EXPECT_THAT(nginx.Calls(), ::testing::Each("HUP"));
  // Without a confirmer the run alone counts.
  Options plain = nginx.options();
  // Clearing the confirmer makes ReloadAndConfirm fall back to NginxConfReload, judged by the
  // fake's empty output and zero status.
  plain.confirmer = nullptr;
  nginx.SetReload("", 0);
  EXPECT_TRUE(ReloadAndConfirm(plain, &signalled).ok());
}

// The step that applies site files: the test, then a signal to the master
// (no `nginx -s reload`); with kOnRefusal the signal alone, and the test
// only for the reason of a reload the master did not take.
TEST(NgcmdTest, TestAndReload) {
  // The fake master refuses while the site holds "listen 8080", and the test refuses while it
  // holds "bad_directive". A site holding both makes both refuse.
  TempDir sites;
  FakeNginx nginx;
  nginx.StartMaster();
  nginx.MasterRefusesWhileSiteHas(sites.path(), "listen 8080");
  nginx.RefuseWhileSiteHas(sites.path(), "bad_directive");
  const std::string master_refused =
      "nginx did not apply the configuration: 2026/12/16 20:34:35 [emerg] 4242#4242: bind() to "
      "0.0.0.0:8080 failed (98: Address already in use)\n"
      "2026/12/16 20:34:36 [emerg] 4242#4242: still could not bind()";
  const std::string test_refused =
      "nginx: [emerg] unknown directive \"bad_directive\"\n"
      "nginx: configuration file /etc/nginx/nginx.conf test failed\n: exit status 1";
  // With kAlways, `-t` comes first and a refusing test stops before the HUP. With kOnRefusal, HUP
  // comes first and `-t` runs only after a refused reload. When that test also fails, its error
  // wins over the master's, while kept_old still records the master's refusal.
  const struct {
    const char* name;
    NginxTest mode;
    std::string site;  // the site file's text
    std::string want;
    std::vector<std::string> calls;
    bool signalled;
    bool kept_old;
  } cases[] = {
      {"always, accepted", NginxTest::kAlways, "ok", "", {"-t", "HUP"}, true, false},
      {"always, test refuses", NginxTest::kAlways, "bad_directive", test_refused, {"-t"}, false, false},
      {"always, master refuses", NginxTest::kAlways, "listen 8080", master_refused, {"-t", "HUP"}, true, false},
      {"on_refusal, accepted", NginxTest::kOnRefusal, "ok", "", {"HUP"}, true, false},
      {"on_refusal, master refuses", NginxTest::kOnRefusal, "listen 8080", master_refused, {"HUP", "-t"}, true,
       true},
      {"on_refusal, both refuse", NginxTest::kOnRefusal, "listen 8080 bad_directive", test_refused, {"HUP", "-t"},
       true, true},
  };
  for (const auto& c : cases) {
    testing::WriteFile(sites / "IF_backend_1", c.site);
    // Cleared per case, so each case's expected call list stands on its own.
    nginx.ClearCalls();
    Options options = nginx.options();
    options.nginx_test = c.mode;
    ApplyOutcome outcome;
    EXPECT_EQ(TestAndReload(options, &outcome).message(), c.want) << c.name;
    EXPECT_EQ(nginx.Calls(), c.calls) << c.name;
    EXPECT_EQ(outcome.signalled, c.signalled) << c.name;
    EXPECT_EQ(outcome.master_kept_old, c.kept_old) << c.name;
  }

  // With no master the test comes first, as before.
  testing::WriteFile(sites / "IF_backend_1", "bad_directive");
  // With no master, both modes run the test and stop at its refusal: only "-t" is logged and
  // outcome.signalled stays false.
  nginx.StopMaster();
  for (NginxTest mode : {NginxTest::kAlways, NginxTest::kOnRefusal}) {
    nginx.ClearCalls();
    Options options = nginx.options();
    options.nginx_test = mode;
    ApplyOutcome outcome;
    EXPECT_EQ(TestAndReload(options, &outcome).message(), test_refused);
    EXPECT_EQ(nginx.Calls(), std::vector<std::string>{"-t"});
    EXPECT_FALSE(outcome.signalled);
  }
}

TEST(NgcmdTest, NginxMissingFromPath) {
  Options options;
  options.program = "siteagent-no-such-nginx";
  // When exec fails there is no output, so the message starts with ": ". Both calls give the same
  // text.
  const std::string want = ": exec: \"siteagent-no-such-nginx\": executable file not found in $PATH";
  EXPECT_EQ(NginxConfTest(options).message(), want);
  EXPECT_EQ(NginxConfReload(options).message(), want);
}

// The DEBUG line is written for every run, including one whose program cannot start. Output
// "bad\n" is logged followed by a newline, hence the doubled "\n".
TEST(NgcmdTest, DebugLineOnEveryCallBeforeJudging) {
  FakeNginx nginx;
  nginx.SetTest("bad\n", 1);
  nginx.SetReload("warned\n", 0);
  CaptureStderr();
  NginxConfTest(nginx.options()).IgnoreError();
  NginxConfReload(nginx.options()).IgnoreError();
  Options missing;
  missing.program = "siteagent-no-such-nginx";
  NginxConfTest(missing).IgnoreError();
  std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[ngcmd] [DEBUG] nginx -t output: bad\n\n"));
  EXPECT_THAT(log, HasSubstr("[ngcmd] [DEBUG] nginx -s reload output: warned\n\n"));
  // The missing program produced no output, so its DEBUG line ends right after "output: ".
  EXPECT_THAT(log, HasSubstr("[ngcmd] [DEBUG] nginx -t output: \n"));
}

TEST(NgcmdTest, HungNginxTimesOut) {
  FakeNginx nginx;
  nginx.SetTest("nginx: waiting\n", 0);
  // The script written over the fake's program prints one line, then sleeps 60 seconds. With a
  // 1-second limit the run is killed, and the message holds the output collected so far, the
  // command and the limit.
  testing::WriteFile(nginx.path(), "#!/bin/sh\necho 'nginx: waiting'\nsleep 60\n");
  Options options = nginx.options();
  options.timeout = std::chrono::seconds(1);
  EXPECT_EQ(NginxConfTest(options).message(), "nginx: waiting\n: " + nginx.path() + " -t timed out after 1s");
}

// Every run is reported with its command and how it ended.
TEST(NgcmdTest, RunsAreReportedToMetrics) {
  FakeNginx nginx;
  testing::RecordingSink sink;
  NginxConfTest(nginx.options()).IgnoreError();
  NginxConfReload(nginx.options()).IgnoreError();
  nginx.SetTest("nginx: [emerg] bad\n", 1);
  NginxConfTest(nginx.options()).IgnoreError();
  Options missing;
  missing.program = "siteagent-no-such-nginx";
  NginxConfReload(missing).IgnoreError();
  testing::WriteFile(nginx.path(), "#!/bin/sh\nsleep 60\n");
  Options slow = nginx.options();
  slow.timeout = std::chrono::seconds(1);
  NginxConfReload(slow).IgnoreError();
  // A stop deadline started with zero seconds cuts the next run short at once; the metric reports
  // that as "nginx test timeout", not as a name of its own.
  StopDeadline stop;
  stop.Start(std::chrono::seconds(0));
  slow.stop = &stop;
  NginxConfTest(slow).IgnoreError();
  // Seven runs give seven lines in order. A successful plain reload adds "nginx change applied"
  // after "nginx reload ok". The missing program counts as "reload failed", and the 1-second limit
  // as "reload timeout".
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"nginx test ok", "nginx reload ok", "nginx change applied",
                                                    "nginx test failed",
                                                    "nginx reload failed", "nginx reload timeout",
                                                    "nginx test timeout"}));
}

}  // namespace
}  // namespace siteagent::ngcmd
