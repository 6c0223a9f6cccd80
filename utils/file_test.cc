#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "utils/fd.h"

namespace siteagent::utils {
namespace {

using siteagent::testing::ModeOf;
using siteagent::testing::ReadFile;
using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;

class FileTest : public ::testing::Test {
 protected:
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
  EXPECT_TRUE(EnsureDir(tmp_ / "plain/sub").ok()) << "a failed query other than not-found is no error";
  EXPECT_TRUE(EnsureFileDir("bare-name").ok());
}

TEST_F(FileTest, EnsureWriteFileCreatesTruncatesAndKeepsMode) {
  std::string p = tmp_ / "d/e/site";
  ASSERT_TRUE(EnsureWriteFile(p, "long content", 0644).ok());
  EXPECT_EQ(ReadFile(p), "long content");
  EXPECT_EQ(ModeOf(p), 0644u);
  EXPECT_EQ(ModeOf(tmp_ / "d/e"), 0755u);
  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(EnsureWriteFile(p, "short", 0644).ok());
  EXPECT_EQ(ReadFile(p), "short");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_FALSE(EnsureWriteFile(tmp_.path(), "x", 0644).ok());
}

TEST_F(FileTest, CopyFileKeepsSourceMode) {
  WriteFile(tmp_ / "src", std::string(200000, 'z'));
  ::chmod((tmp_ / "src").c_str(), 0640);
  ASSERT_TRUE(CopyFile(tmp_ / "src", tmp_ / "sub/dst").ok());
  EXPECT_EQ(ReadFile(tmp_ / "sub/dst"), std::string(200000, 'z'));
  EXPECT_EQ(ModeOf(tmp_ / "sub/dst"), 0640u);
  EXPECT_EQ(CopyFile(tmp_ / "nope", tmp_ / "dst2").message(),
            "open " + (tmp_ / "nope") + ": no such file or directory");
}

TEST_F(FileTest, ReplaceFileAtomicKeepsModeAndLeavesNoTemp) {
  std::string p = tmp_ / "page";
  ASSERT_TRUE(ReplaceFileAtomic(p, "one", 0644).ok());
  EXPECT_EQ(ModeOf(p), 0644u);
  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(ReplaceFileAtomic(p, "two", 0644).ok());
  EXPECT_EQ(ReadFile(p), "two");
  EXPECT_EQ(ModeOf(p), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp_.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(ReplaceFileAtomic(tmp_ / "no-dir/page", "x", 0644).ok());
}

TEST_F(FileTest, ReplaceFilesAtomicReplacesAllOrLeavesTheOld) {
  const std::string dir = tmp_ / "d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "/a", "old a");
  ::chmod((dir + "/a").c_str(), 0600);
  size_t replaced = 9;
  ASSERT_TRUE(ReplaceFilesAtomic(dir, {{dir + "/a", "new a", 0644}, {dir + "/b", "new b", 0640}}, ".tmp.", &replaced)
                  .ok());
  EXPECT_EQ(replaced, 2u);
  EXPECT_EQ(ReadFile(dir + "/a"), "new a");
  EXPECT_EQ(ModeOf(dir + "/a"), 0600u);
  EXPECT_EQ(ReadFile(dir + "/b"), "new b");
  EXPECT_EQ(ModeOf(dir + "/b"), 0640u);
  ASSERT_TRUE(ReplaceFilesAtomic(dir, {}).ok());

  // The second file cannot be renamed (a directory holds its name): the
  // first is new, nothing else changes and no temporary file stays.
  ASSERT_EQ(::mkdir((dir + "/c").c_str(), 0755), 0);
  WriteFile(dir + "/c/x", "");
  EXPECT_FALSE(
      ReplaceFilesAtomic(dir, {{dir + "/a", "newer a", 0644}, {dir + "/c", "c", 0644}, {dir + "/b", "newer b", 0644}},
                         ".tmp.", &replaced)
          .ok());
  EXPECT_EQ(replaced, 1u);
  EXPECT_EQ(ReadFile(dir + "/a"), "newer a");
  EXPECT_EQ(ReadFile(dir + "/b"), "new b");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 3);
}

// The file-creation mask of the process as the kernel reports it (reading
// it this way does not change it).
mode_t CurrentMask() {
  const std::string status = ReadFile("/proc/self/status");
  const size_t at = status.find("Umask:\t");
  return at == std::string::npos ? 0777 : static_cast<mode_t>(std::stoul(status.substr(at + 7, 4), nullptr, 8));
}

// Page jobs and the event thread write at the same time: no writer may touch
// the process-wide mask, and new files get their mode less that mask.
TEST_F(FileTest, ConcurrentWritersNeverChangeTheMask) {
  ::umask(027);
  std::atomic<bool> done{false};
  std::atomic<int> bad_samples{0};
  std::thread sampler([&] {
    while (!done.load()) bad_samples += CurrentMask() != 027;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string p = tmp_ / ("f" + std::to_string(t) + "_" + std::to_string(i));
        EXPECT_TRUE(ReplaceFileAtomic(p, "x", 0644).ok());
        EXPECT_TRUE(ReplaceFileAtomic(p, "y", 0644).ok());  // replacing keeps the mode
        const std::string q = p + "_batch";
        EXPECT_TRUE(ReplaceFilesAtomic(tmp_.path(), {{q, "x", 0644}}).ok());
        EXPECT_TRUE(ReplaceFilesAtomic(tmp_.path(), {{q, "y", 0644}}).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  sampler.join();
  EXPECT_EQ(bad_samples.load(), 0);
  EXPECT_EQ(CurrentMask(), 027u);
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_EQ(ModeOf(e.path().string()), 0640u) << e.path();
  }
}

TEST_F(FileTest, RemoveFilesAndEmptyDirs) {
  WriteFile(tmp_ / "f", "");
  std::filesystem::create_directories(tmp_ / "d");
  std::filesystem::create_directories(tmp_ / "full/x");
  EXPECT_TRUE(Remove(tmp_ / "f").ok());
  EXPECT_TRUE(Remove(tmp_ / "d").ok());
  EXPECT_FALSE(Remove(tmp_ / "full").ok());
  EXPECT_EQ(Remove(tmp_ / "gone").message(), "remove " + (tmp_ / "gone") + ": no such file or directory");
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
