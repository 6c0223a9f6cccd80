/*
 * Checks FileLogReader on a regular file, a missing path, a directory and a FIFO. Then checks that
 * MasterLogFollower takes only the master's complete [emerg], [alert] and [crit] lines after its
 * start, reads a shrunken log from zero, and finds nothing without a start.
 */
#include "pkg/ngcmd/error_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace siteagent::ngcmd {
namespace {

using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;

TEST(ErrorLogTest, FileLogReaderReadsRegularFilesFromAnOffset) {
  TempDir dir;
  const std::string log = dir / "error.log";
  WriteFile(log, "first\nsecond\n");
  FileLogReader reader;
  // "first\n" is 6 bytes and "second\n" is 7, so offset 6 begins at "second".
  EXPECT_EQ(reader.Size(log), 13u);
  EXPECT_EQ(reader.ReadFrom(log, 6), "second\n");
  // An offset past the end gives an empty string, not nothing, because the first pread returns 0.
  EXPECT_EQ(reader.ReadFrom(log, 100), "");
  EXPECT_EQ(reader.Size(dir / "missing"), std::nullopt);
  EXPECT_EQ(reader.ReadFrom(dir / "missing", 0), std::nullopt);
  EXPECT_EQ(reader.Size(dir.path()), std::nullopt) << "a directory is no log";
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(reader.Size(fifo), std::nullopt) << "a FIFO is no log";
}

// Only the master's own complete [emerg]/[alert]/[crit] lines, from where
// the log stood; a log that shrank is read from its start.
TEST(ErrorLogTest, FollowerTakesTheMastersCompleteErrorLines) {
  TempDir dir;
  const std::string log = dir / "error.log";
  const std::string old_line = "2026/12/16 20:00:00 [emerg] 100#100: before the signal\n";
  WriteFile(log, old_line);
  FileLogReader reader;
  // The start is the size of old_line, so the earlier [emerg] line is never read.
  MasterLogFollower follower(&reader, log, reader.Size(log), 100);
  EXPECT_TRUE(follower.NewErrors().empty());
  WriteFile(log, old_line +
                     "2026/12/16 20:34:35 [notice] 100#100: signal 1 (SIGHUP) received\n"
                     "2026/12/16 20:34:35 [crit] 10#10: *5 a worker's line\n"
                     "2026/12/16 20:34:35 [emerg] 100#100: bind() failed\n"
                     "2026/12/16 20:34:36 [emerg] 100#100: still could not bind()");
  // The [notice] line has the wrong level and the [crit] line is from pid 10; the unterminated
  // last line stays unread until its newline arrives.
  EXPECT_EQ(follower.NewErrors(), std::vector<std::string>{"2026/12/16 20:34:35 [emerg] 100#100: bind() failed"});
  EXPECT_FALSE(follower.bind_given_up()) << "the last line is not complete yet";
  // The rewritten file is shorter than the saved offset, so it is read from its start.
  WriteFile(log, "2026/12/16 20:34:37 [alert] 100#100: rotated\n");
  EXPECT_EQ(follower.NewErrors(), std::vector<std::string>{"2026/12/16 20:34:37 [alert] 100#100: rotated"});

  MasterLogFollower unread(&reader, log, std::nullopt, 100);
  EXPECT_TRUE(unread.NewErrors().empty()) << "a log unreadable before the signal proves nothing";
}

}  // namespace
}  // namespace siteagent::ngcmd
