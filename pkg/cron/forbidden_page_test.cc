#include <fcntl.h>
#include <grp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/cron/cron.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace siteagent::cron {
namespace {

using siteagent::testing::ModeOf;
using siteagent::testing::ReadFile;
using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;

class ForbiddenPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    dir_ = root_ / "forbidden_pages";
    page_ = dir_ + "/default_forbidden_page.html";
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string Run() {
    ::testing::internal::CaptureStderr();
    checkAndUpdateForbiddenPage(root_.path());
    return ::testing::internal::GetCapturedStderr();
  }

  mode_t old_umask_ = 0;
  TempDir root_;
  std::string dir_;
  std::string page_;
};

TEST(ForbiddenPageDigestTest, MatchesTheBuiltInPage) {
  std::string hex;
  ASSERT_FALSE(md5Hex("", &hex).failed());
  EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_FALSE(md5Hex("abc", &hex).failed());
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");

  ASSERT_FALSE(builtinForbiddenPage().empty());
  ASSERT_FALSE(md5Hex(builtinForbiddenPage(), &hex).failed());
  EXPECT_EQ(hex, builtinForbiddenPageMd5());
  EXPECT_NE(builtinForbiddenPage().find("<title>403"), std::string_view::npos);
}

TEST_F(ForbiddenPageTest, MakesAMissingDirectoryAndPage) {
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(ModeOf(page_), 0644u);
  EXPECT_EQ(ReadFile(page_), builtinForbiddenPage());
}

TEST_F(ForbiddenPageTest, LeavesAnEqualPageUntouched) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  WriteFile(page_, std::string(builtinForbiddenPage()));
  const struct timespec old_times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, page_.c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(page_.c_str(), &before), 0);

  EXPECT_EQ(Run(), "");
  struct stat after {};
  ASSERT_EQ(::stat(page_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1600000000);
}

TEST_F(ForbiddenPageTest, RestoresADifferingPageKeepingItsMode) {
  std::string one_byte_off(builtinForbiddenPage());
  one_byte_off[one_byte_off.size() / 2] ^= 0x01;
  for (const std::string& content : {one_byte_off, std::string()}) {
    SCOPED_TRACE(content.empty() ? "empty file" : "one byte differs");
    std::filesystem::create_directories(dir_);
    WriteFile(page_, content);
    ASSERT_EQ(::chmod(page_.c_str(), 0600), 0);
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(ReadFile(page_), builtinForbiddenPage());
    EXPECT_EQ(ModeOf(page_), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary files left";
  }
}

// A page that another user could change is replaced by the daemon's own,
// even when its text is the built-in one, with an ERROR line.
TEST_F(ForbiddenPageTest, ReplacesAnEqualPageOthersCanWrite) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  WriteFile(page_, std::string(builtinForbiddenPage()));
  ASSERT_EQ(::chmod(page_.c_str(), 0666), 0);
  const std::string log = Run();
  EXPECT_EQ(ReadFile(page_), builtinForbiddenPage());
  EXPECT_EQ(ModeOf(page_), 0644u);
  EXPECT_THAT(log, ::testing::HasSubstr("[cron] [ERROR] Replaced " + page_ + ", owned by uid"));
}

// Restores are reported (a page that is as built in is not a write); so is
// a run that cannot get to the page.
TEST_F(ForbiddenPageTest, RestoresAndFailuresAreReportedToMetrics) {
  siteagent::testing::RecordingSink sink;
  Run();  // missing
  Run();  // equal
  WriteFile(page_, "changed");
  Run();
  std::filesystem::remove(page_);
  std::filesystem::create_directories(page_);
  Run();  // a directory at the page path
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"page forbidden ok", "forbidden restored", "page forbidden ok",
                                                    "forbidden restored", "page forbidden error"}));
}

TEST_F(ForbiddenPageTest, LeavesADirectoryAtThePagePathAlone) {
  ASSERT_TRUE(std::filesystem::create_directories(page_));
  for (int i = 0; i < 2; ++i) {
    const std::string log = Run();
    EXPECT_NE(log.find("[cron] [ERROR] [" + page_ + " is dir]"), std::string::npos) << log;
  }
  EXPECT_TRUE(std::filesystem::is_directory(page_));
}

TEST_F(ForbiddenPageTest, ReportsAPathThatCannotBeExamined) {
  WriteFile(dir_, "a file where the directory belongs");
  const std::string log = Run();
  EXPECT_NE(log.find("[cron] [ERROR] [stat " + page_ + ": not a directory]"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(dir_), "a file where the directory belongs");
}

// A page the process may write but not read is reported and never rewritten.
// Root reads everything, so under root the job runs in a child that has
// dropped to the "nobody" user.
TEST_F(ForbiddenPageTest, NeverRewritesAnUnreadablePage) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  WriteFile(page_, "edited by hand");
  ASSERT_EQ(::chmod(page_.c_str(), 0200), 0);

  std::string log;
  if (::geteuid() != 0) {
    log = Run();
  } else {
    const struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "running as root and there is no user \"nobody\" to drop to";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // nobody owns the page and its directory, so only the missing read
    // permission stands between the job and a rewrite.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir_.c_str(), uid, gid), 0);
    ASSERT_EQ(::chown(page_.c_str(), uid, gid), 0);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(3);
      }
      if (::access(page_.c_str(), R_OK) == 0) ::_exit(4);  // still able to read
      checkAndUpdateForbiddenPage(root_.path());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) log.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges to \"nobody\"";
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_NE(log.find("[cron] [ERROR] [open " + page_ + ": permission denied]"), std::string::npos) << log;
  ASSERT_EQ(::chmod(page_.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(page_), "edited by hand");
}

// Another user who could write under the nginx root plants links: the job
// writes nowhere but its own directory, and replaces a link at the page
// with a root-owned file instead of writing into the user's file.
TEST_F(ForbiddenPageTest, NeverWritesThroughASymbolicLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir_.c_str()), 0);
  std::string log = Run();
  EXPECT_NE(log.find("[cron] [ERROR] [" + dir_ + " is a symbolic link; it is not followed]"), std::string::npos)
      << log;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), {}), 0);

  ASSERT_TRUE(std::filesystem::remove(dir_));
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  ASSERT_TRUE(siteagent::testing::WriteUsersFile(elsewhere / "users_file"));
  ASSERT_EQ(::symlink((elsewhere / "users_file").c_str(), page_.c_str()), 0);
  log = Run();
  EXPECT_NE(log.find("[cron] [ERROR] Replaced the symbolic link " + page_ +
                     " with a new regular file; it was not followed"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(elsewhere / "users_file"), "the user's");
  EXPECT_TRUE(siteagent::testing::IsOwnRegularFile(page_, 0644));
  EXPECT_EQ(ReadFile(page_), builtinForbiddenPage());
  EXPECT_EQ(Run(), "") << "the page is now the daemon's own";

  // A FIFO there is neither opened nor waited on.
  ASSERT_TRUE(std::filesystem::remove(page_));
  ASSERT_EQ(::mkfifo(page_.c_str(), 0666), 0);
  log = Run();
  EXPECT_NE(log.find("Replaced the FIFO " + page_), std::string::npos) << log;
  EXPECT_EQ(ReadFile(page_), builtinForbiddenPage());
}

}  // namespace
}  // namespace siteagent::cron
