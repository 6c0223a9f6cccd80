/*
 * Tests the existence check, the directory creators and the path helpers against a fresh temporary
 * directory, with the umask pinned so that the modes of created directories are predictable.
 */
#include "utils/file.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace siteagent::utils {
namespace {

using siteagent::testing::ModeOf;
using siteagent::testing::ReadFile;
using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;

class FileTest : public ::testing::Test {
 protected:
  // With umask 022, the 0755 that MkdirAll asks for stays 0755, which the mode checks expect;
  // TearDown puts the caller's mask back.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  TempDir tmp_;
  mode_t old_mask_ = 0;
};

TEST_F(FileTest, FileExistResults) {
  WriteFile(tmp_ / "f", "x");
  bool exists = true;
  EXPECT_TRUE(FileExist(tmp_ / "missing", &exists).ok());
  EXPECT_FALSE(exists);
  EXPECT_TRUE(FileExist(tmp_ / "f", &exists).ok());
  EXPECT_TRUE(exists);
  errors::Error err = FileExist(tmp_.path(), &exists);
  EXPECT_FALSE(exists);
  EXPECT_EQ(err.message(), tmp_.path() + " is dir");
  // Under a plain file, stat fails with ENOTDIR rather than ENOENT, so this is an error and not a
  // missing path.
  err = FileExist(tmp_ / "f/under-a-file", &exists);
  EXPECT_FALSE(exists);
  EXPECT_EQ(err.message(), "stat " + (tmp_ / "f/under-a-file") + ": not a directory");
  // Without exists only the error comes back.
  EXPECT_EQ(FileExist(tmp_.path()).message(), tmp_.path() + " is dir");
  EXPECT_TRUE(FileExist(tmp_ / "f").ok());
}

TEST_F(FileTest, EnsureDirCreatesChainAndIgnoresExisting) {
  EXPECT_TRUE(EnsureDir(tmp_ / "a/b/c").ok());
  EXPECT_EQ(ModeOf(tmp_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(tmp_ / "a/b/c"), 0755u);
  WriteFile(tmp_ / "plain", "");
  EXPECT_TRUE(EnsureDir(tmp_ / "plain").ok()) << "an existing plain file is left alone";
  // stat of a path under a plain file fails with ENOTDIR, which EnsureDir does not treat as
  // missing, so nothing is created.
  EXPECT_TRUE(EnsureDir(tmp_ / "plain/sub").ok()) << "a failed query other than not-found is no error";
  // Dir gives "." for a bare name, and "." exists.
  EXPECT_TRUE(EnsureFileDir("bare-name").ok());
}

TEST(PathTest, DirBaseJoin) {
  EXPECT_EQ(Dir("/etc/nginx/x"), "/etc/nginx");
  EXPECT_EQ(Dir("x"), ".");
  EXPECT_EQ(Dir("/x"), "/");
  EXPECT_EQ(Base("/etc/nginx/x"), "x");
  EXPECT_EQ(Join("/etc/nginx/sites-enabled/", "IF_backend_7"), "/etc/nginx/sites-enabled/IF_backend_7");
  EXPECT_EQ(Join("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace siteagent::utils
