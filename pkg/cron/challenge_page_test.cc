/*
 * Tests the challenge template's parser and renderer, then the page job's effect on disk. Render
 * parses the built-in text on its own and serves as the expected page. The fixture calls
 * InitChallengePage before any run so the shared template is set; otherwise the job logs "not
 * parsed". Run captures stderr, so an empty string means nothing was logged. Metrics are checked
 * through a RecordingSink that is live during the runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "pkg/cron/cron.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace siteagent::cron {
namespace {

using siteagent::testing::ModeOf;
using siteagent::testing::ReadFile;
using siteagent::testing::TempDir;

// Reads the clock the same way the job does, so two readings bracket the timestamp written into
// the page.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Parses a fresh template rather than the shared one. The token field is filled so tests can show
// it never reaches the page.
std::string Render(int64_t ts) {
  challengeTemplate tpl;
  EXPECT_FALSE(parseChallengeTemplate(builtinChallengePageText(), &tpl).failed());
  templateBuffer buf;
  EXPECT_FALSE(executeChallengeTemplate(tpl, {ts, "1700000000123456789"}, &buf).failed());
  return buf.buf;
}

class ChallengePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With umask 022, a newly made directory ends up 0755 and a new page 0644, which the mode
    // checks rely on; TearDown restores the old mask.
    old_umask_ = ::umask(022);
    // Later calls skip parsing because of call_once and only make the directory again.
    InitChallengePage(root_.path());  // parses the built-in template once
    dir_ = root_ / "challenge_pages";
    page_ = dir_ + "/challenge.html";
    // Removes the directory InitChallengePage just made, so the job itself must create it.
    std::filesystem::remove(dir_);  // each test starts without the directory
  }
  void TearDown() override { ::umask(old_umask_); }

  // Runs the job and gives what it logged.
  std::string Run() {
    ::testing::internal::CaptureStderr();
    checkAndUpdateChallengePage(root_.path());
    return ::testing::internal::GetCapturedStderr();
  }

  mode_t old_umask_ = 0;
  TempDir root_;
  std::string dir_;
  std::string page_;
};

TEST(ChallengeTemplateTest, ParsesExactlyOnePlaceholder) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: accepted
  };
  // Spaces inside the braces are trimmed. The error reports how many placeholders were found, so
  // zero and two are both rejected.
  const Case cases[] = {
      {"<script>var n= {{.Timestamp}} ;</script>", nullptr},
      {"{{ .Timestamp }}", nullptr},
      {"<p>no placeholder</p>", "found 0"},
      {"{{.Timestamp}} {{.Timestamp}}", "found 2"},
      {"{{.Token}}", "unexpected action {{.Token}}"},
      {"var n= {{.Timestamp ;", "unclosed action"},
  };
  for (const Case& c : cases) {
    challengeTemplate tpl;
    errors::Error err = parseChallengeTemplate(c.text, &tpl);
    if (c.error_part == nullptr) {
      EXPECT_FALSE(err.failed()) << c.text << ": " << err.message();
    } else {
      ASSERT_TRUE(err.failed()) << c.text;
      EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    }
  }
}

TEST(ChallengeTemplateTest, BuiltInPageRendersTheTimestampInItsScript) {
  const std::string page = Render(1700000000);
  EXPECT_NE(page.find("var n= 1700000000 ;"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_EQ(page.find("1700000000123456789"), std::string::npos) << "the token is not part of the page";
  for (const char* text : {"<meta charset=\"utf-8\">", "<title>安全验证</title>", "正在验证您的浏览器安全环境...",
                           "验证中...", "检查浏览器指纹...", "验证 Cookie...", "验证完成，正在跳转...",
                           "验证失败，请刷新重试", "\"__waf_verified=1;expires=\"", "\";path=/;SameSite=Lax\"",
                           "3600 * 1000", "location.reload(true)", "#f0f2f5", "#e8f5e9", "#4caf50", "#f44336"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(ChallengeTemplateTest, TwoRendersDifferOnlyInTheDigits) {
  const std::string a = Render(1700000000);
  const std::string b = Render(1700000005);
  ASSERT_EQ(a.size(), b.size());
  // Both timestamps have 10 digits, so the pages have equal size and may differ only in the 10
  // positions after "var n= ".
  const size_t at = a.find("var n= ") + 7;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      EXPECT_TRUE(i >= at && i < at + 10) << "differs at " << i;
    }
  }
}

TEST_F(ChallengePageTest, MakesTheDirectoryAndThePage) {
  const int64_t before = NowSeconds();
  EXPECT_EQ(Run(), "");
  const int64_t after = NowSeconds();
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(ModeOf(page_), 0644u);

  const std::string page = ReadFile(page_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("var n= ([0-9]+) ;")));
  const int64_t ts = std::stoll(m[1]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(page, Render(ts));
  // The timestamp has 10 digits and the token 19, so any run of 13 or more digits can only be the
  // token.
  EXPECT_FALSE(std::regex_search(page, std::regex("[0-9]{13,}"))) << "no nanosecond token in the page";
  // No temporary files are left beside the page.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(ChallengePageTest, RewritesAnExistingPageKeepingItsMode) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  siteagent::testing::WriteFile(page_, "old");
  ASSERT_EQ(::chmod(page_.c_str(), 0600), 0);
  EXPECT_EQ(Run(), "");
  // The job asks for 0644, yet the test expects the page's existing 0600 to survive the rewrite.
  EXPECT_EQ(ModeOf(page_), 0600u);
  EXPECT_NE(ReadFile(page_).find("var n= "), std::string::npos);
}

TEST_F(ChallengePageTest, LeavesADirectoryAtThePagePathAlone) {
  ASSERT_TRUE(std::filesystem::create_directories(page_));
  // A second run shows the check stops every run, not just the first, and no temporary file is
  // left behind.
  for (int i = 0; i < 2; ++i) {
    const std::string log = Run();
    EXPECT_NE(log.find("[cron] [ERROR] [" + page_ + " is dir]"), std::string::npos) << log;
  }
  EXPECT_TRUE(std::filesystem::is_directory(page_));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(ChallengePageTest, EveryRunIsReportedToMetrics) {
  siteagent::testing::RecordingSink sink;
  Run();
  ASSERT_TRUE(std::filesystem::remove(page_));
  ASSERT_TRUE(std::filesystem::create_directories(page_));
  Run();
  // The Report destructor records one line per run: ok when the page was written, error when a
  // directory stood at the page path.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"page challenge ok", "page challenge error"}));
}

TEST_F(ChallengePageTest, ReportsADirectoryThatCannotBeMade) {
  // A regular file at the directory path makes MkdirAll fail; the job logs the error and leaves
  // the file untouched.
  siteagent::testing::WriteFile(dir_, "a file where the directory belongs");
  const std::string log = Run();
  EXPECT_NE(log.find("[cron] [ERROR] [Failed to create challenge page directory: mkdir " + dir_ +
                     ": not a directory]"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(dir_), "a file where the directory belongs");
}

TEST_F(ChallengePageTest, InitMakesTheDirectoryAndIgnoresFailures) {
  TempDir other;
  InitChallengePage(other.path());
  EXPECT_EQ(ModeOf(other / "challenge_pages"), 0755u);

  siteagent::testing::WriteFile(other / "file", "");
  // A file as root means the directory cannot be made. InitChallengePage ignores that failure, and
  // the template stays parsed from earlier.
  InitChallengePage(other / "file");  // cannot be made: no complaint, no exit
}

// Another user who could write under the nginx root plants links: the job
// writes nowhere but its own directory, and replaces a link at the page.
TEST_F(ChallengePageTest, NeverWritesThroughASymbolicLink) {
  // Skipped unless the effective user id is 0.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir_.c_str()), 0);
  siteagent::testing::RecordingSink sink;
  std::string log = Run();
  EXPECT_NE(log.find("[cron] [ERROR] [" + dir_ + " is a symbolic link; it is not followed]"), std::string::npos)
      << log;
  // An empty link target shows nothing was written through the directory link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), {}), 0);
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"page challenge error"});

  ASSERT_TRUE(std::filesystem::remove(dir_));
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  ASSERT_TRUE(siteagent::testing::WriteUsersFile(elsewhere / "users_file"));
  // A link at the page path is replaced by a new regular file owned by the job. The link's target
  // keeps its contents.
  ASSERT_EQ(::symlink((elsewhere / "users_file").c_str(), page_.c_str()), 0);
  log = Run();
  EXPECT_NE(log.find("[cron] [ERROR] Replaced the symbolic link " + page_ +
                     " with a new regular file; it was not followed"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(elsewhere / "users_file"), "the user's");
  EXPECT_TRUE(siteagent::testing::IsOwnRegularFile(page_, 0644));
  EXPECT_NE(ReadFile(page_).find("var n= "), std::string::npos);
}

}  // namespace
}  // namespace siteagent::cron
