/*
 * Tests the start-up log set-up against a real registered logger. The fixture gives it an output
 * of -7 and TraceLevel, values no set-up produces, so a failed call can be seen to leave both
 * alone. It sets umask 022 so that created modes are predictable, and afterwards restores standard
 * error, InfoLevel and the old umask. Cases cover the standard streams with level names, a new
 * file below missing directories, an existing file that is appended to, and three failures.
 */
#include "pkg/log/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "lib/log/log.h"
#include "tests/support/temp_dir.h"
#include "utils/fd.h"
#include "utils/file.h"

namespace siteagent::logsetup {
namespace {

using namespace siteagent::log;  // the loggers this set-up configures
using siteagent::testing::TempDir;

class InitLoggerTest : public ::testing::Test {
 protected:
  InitLoggerTest() : logger_(GetLogger("initlogger-test")), old_umask_(::umask(022)) {
    // Values no set-up produces, to see what a failure leaves alone.
    SetOutput(-7);
    SetLevel(TraceLevel);
  }
  ~InitLoggerTest() override {
    SetOutput(STDERR_FILENO);
    SetLevel(InfoLevel);
    ::umask(old_umask_);
  }
  // Each failure case in FailuresLeaveLoggersUntouched calls this to check that no logger was
  // changed.
  void ExpectUntouched() {
    EXPECT_EQ(logger_->output_fd(), -7);
    EXPECT_EQ(logger_->level(), TraceLevel);
  }
  static config::LogConfig Cfg(std::string output, std::string level = "info") {
    config::LogConfig c;
    c.Output = std::move(output);
    c.Level = std::move(level);
    return c;
  }

  Logger* logger_;
  mode_t old_umask_;
  TempDir dir_;
};

// "bogus" and "DEBUG" both end at InfoLevel: the level name is matched exactly, and a rejected
// name falls back to the default.
TEST_F(InitLoggerTest, StandardStreamsAndLevels) {
  struct {
    std::string output, level;
    int want_fd;
    Level want_level;
  } cases[] = {
      {"stdout", "info", STDOUT_FILENO, InfoLevel},
      {"stderr", "debug", STDERR_FILENO, DebugLevel},
      {"stdout", "warning", STDOUT_FILENO, WarnLevel},
      {"stderr", "bogus", STDERR_FILENO, InfoLevel},
      {"stdout", "DEBUG", STDOUT_FILENO, InfoLevel},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(initLoggerFrom(Cfg(c.output, c.level)).ok()) << c.output;
    EXPECT_EQ(logger_->output_fd(), c.want_fd) << c.output << " " << c.level;
    EXPECT_EQ(logger_->level(), c.want_level) << c.output << " " << c.level;
  }
  // A logger registered later keeps the creation defaults.
  Logger* late = GetLogger("initlogger-test-late");
  EXPECT_EQ(late->output_fd(), STDERR_FILENO);
  EXPECT_EQ(late->level(), InfoLevel);
}

TEST_F(InitLoggerTest, NewFileWithMissingDirectories) {
  const std::string path = dir_ / "a/b/agent.log";
  ASSERT_TRUE(initLoggerFrom(Cfg(path, "error")).ok());
  // With umask 022 the requested 0644 survives unchanged, and the created directories come out
  // 0755.
  EXPECT_EQ(siteagent::testing::ModeOf(path), 0644u);
  EXPECT_EQ(siteagent::testing::ModeOf(dir_ / "a/b"), 0755u);
  EXPECT_EQ(logger_->level(), ErrorLevel);
  const int fd = logger_->output_fd();
  ASSERT_GE(fd, 0);
  // The same inode shows that the logger's descriptor is the file at `path`.
  struct stat by_fd {}, by_path {};
  ASSERT_EQ(::fstat(fd, &by_fd), 0);
  ASSERT_EQ(::stat(path.c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
  EXPECT_TRUE(flags & O_APPEND);
  // O_SYNC may span more than one flag bit, so every one of its bits must be set.
  EXPECT_TRUE((flags & O_SYNC) == O_SYNC);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(InitLoggerTest, ExistingFileIsAppendedNotTruncated) {
  const std::string path = dir_ / "agent.log";
  siteagent::testing::WriteFile(path, "old line\n");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(initLoggerFrom(Cfg(path)).ok());
  EXPECT_EQ(siteagent::testing::ReadFile(path), "old line\n");
  EXPECT_EQ(siteagent::testing::ModeOf(path), 0600u);
  // The write lands after the old line, which proves appending without truncation.
  ASSERT_EQ(::write(logger_->output_fd(), "new\n", 4), 4);
  EXPECT_EQ(siteagent::testing::ReadFile(path), "old line\nnew\n");
}

TEST_F(InitLoggerTest, FailuresLeaveLoggersUntouched) {
  // A directory.
  errors::Error err = initLoggerFrom(Cfg(dir_.path(), "debug"));
  EXPECT_EQ(err.message(), dir_.path() + " is dir");
  ExpectUntouched();

  // A path below a plain file: the status query's error as is.
  siteagent::testing::WriteFile(dir_ / "plain", "x");
  const std::string below = dir_ / "plain/agent.log";
  bool exists = true;
  // The expected text comes from FileExist itself, so the test does not depend on its wording.
  const errors::Error stat_err = utils::FileExist(below, &exists);
  ASSERT_TRUE(stat_err.failed());
  EXPECT_EQ(initLoggerFrom(Cfg(below, "debug")).message(), stat_err.message());
  ExpectUntouched();

  // A file that cannot be opened for writing: a unix socket.
  const std::string sock_path = dir_ / "sock";
  utils::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // bind creates the socket file, so the path exists and no O_CREAT is used; opening it then fails
  // with ENXIO.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(initLoggerFrom(Cfg(sock_path, "debug")).message(),
            "failed to open log file: open " + sock_path + ": no such device or address");
  ExpectUntouched();
}

}  // namespace
}  // namespace siteagent::logsetup
