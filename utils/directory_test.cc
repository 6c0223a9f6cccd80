#include "utils/directory.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace siteagent::utils {
namespace {

using siteagent::testing::ModeOf;
using siteagent::testing::ReadFile;
using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;

constexpr uid_t kUser = 1000;  // another user than the test's (root)

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = ::umask(022);
    ASSERT_TRUE(Directory::Open(tmp_.path(), &dir_).ok());
  }
  void TearDown() override { ::umask(old_mask_); }

  struct stat Lstat(const std::string& name) const {
    struct stat st {};
    ::lstat((tmp_ / name).c_str(), &st);
    return st;
  }
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp_.path())) ++n;
    return n;
  }

  TempDir tmp_;
  Directory dir_;
  mode_t old_mask_ = 0;
};

// A trusted file (the process's own, writable by it alone) hands on its
// group and mode; a file that another user owns or that group or others may
// write is put aside by a fresh file of the process's own, its mode less
// group and other write, and reported.
TEST_F(DirectoryTest, ReplaceKeepsATrustedFilesGroupAndModeOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  ASSERT_TRUE(dir_.Replace({"page", "one", 0644}, ".tmp.").ok());
  EXPECT_EQ(ModeOf(tmp_ / "page"), 0644u);
  ASSERT_EQ(::chmod((tmp_ / "page").c_str(), 0640), 0);
  ASSERT_EQ(::chown((tmp_ / "page").c_str(), 0, kUser), 0);
  std::vector<Displaced> displaced;
  ASSERT_TRUE(dir_.Replace({"page", "two", 0644}, ".tmp.", &displaced).ok());
  EXPECT_EQ(ReadFile(tmp_ / "page"), "two");
  EXPECT_EQ(ModeOf(tmp_ / "page"), 0640u);
  EXPECT_EQ(Lstat("page").st_gid, kUser);
  EXPECT_TRUE(displaced.empty());

  const struct {
    uid_t uid;
    mode_t mode;
    mode_t want_mode;
  } untrusted[] = {{kUser, 0600, 0600}, {kUser, 0644, 0644}, {0, 0664, 0644}, {0, 0646, 0644}, {0, 0666, 0644}};
  for (const auto& c : untrusted) {
    SCOPED_TRACE(fmt::format("uid {} mode {:o}", c.uid, c.mode));
    ASSERT_EQ(::chown((tmp_ / "page").c_str(), c.uid, kUser), 0);
    ASSERT_EQ(::chmod((tmp_ / "page").c_str(), c.mode), 0);
    displaced.clear();
    ASSERT_TRUE(dir_.Replace({"page", "two", 0644}, ".tmp.", &displaced).ok());
    EXPECT_EQ(ReadFile(tmp_ / "page"), "two");
    EXPECT_EQ(ModeOf(tmp_ / "page"), c.want_mode);
    EXPECT_EQ(Lstat("page").st_uid, 0u);
    ASSERT_EQ(displaced.size(), 1u);
    EXPECT_EQ(DisplacedText(displaced[0]),
              fmt::format("Replaced {}, owned by uid {} with mode {:04o}, with a new file owned by uid 0 that only "
                          "its owner can write",
                          tmp_ / "page", c.uid, c.mode));
  }
  // exact_mode sets the mode even over a regular file.
  ASSERT_TRUE(dir_.Replace({"page", "three", 0640, /*exact_mode=*/true}, ".tmp.").ok());
  EXPECT_EQ(ModeOf(tmp_ / "page"), 0640u);
  EXPECT_EQ(Entries(), 1u);

  ASSERT_EQ(::mkdir((tmp_ / "sub").c_str(), 0755), 0);
  EXPECT_EQ(dir_.Replace({"sub", "x", 0644}, ".tmp.").message(), (tmp_ / "sub") + " is dir");
}

// What another user may plant where a file of the daemon should be: each
// is put aside by a fresh file owned by the process with the caller's mode,
// its target untouched, and reported.
TEST_F(DirectoryTest, ReplaceDisplacesLinksAndSpecialFilesWithoutFollowing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  ASSERT_TRUE(siteagent::testing::WriteUsersFile(tmp_ / "users_file"));
  WriteFile(tmp_ / "root_only", "secret");
  ASSERT_EQ(::chmod((tmp_ / "root_only").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((tmp_ / "users_file").c_str(), (tmp_ / "link_to_users").c_str()), 0);
  ASSERT_EQ(::symlink((tmp_ / "root_only").c_str(), (tmp_ / "link_to_root_only").c_str()), 0);
  ASSERT_EQ(::symlink((tmp_ / "nowhere").c_str(), (tmp_ / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0666), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (tmp_ / "sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  struct Case {
    std::string name;
    std::string_view kind;
    bool batch;
  };
  const std::vector<Case> cases = {
      {"link_to_users", "symbolic link", false}, {"link_to_root_only", "symbolic link", true},
      {"dangling", "symbolic link", false},      {"fifo", "FIFO", false},
      {"sock", "socket", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading never opens them.
    std::string content = "stale";
    bool exists = true;
    ASSERT_TRUE(dir_.ReadRegular(c.name, &content, &exists).ok());
    EXPECT_FALSE(exists);
    EXPECT_EQ(content, "");

    std::vector<Displaced> displaced;
    const FileReplacement file{c.name, "new", 0644};
    if (c.batch) {
      size_t replaced = 0;
      ASSERT_TRUE(dir_.ReplaceAll({file}, ".tmp.", &replaced, &displaced).ok());
      EXPECT_EQ(replaced, 1u);
    } else {
      ASSERT_TRUE(dir_.Replace(file, ".tmp.", &displaced).ok());
    }
    const struct stat st = Lstat(c.name);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(tmp_ / c.name), "new");
    ASSERT_EQ(displaced.size(), 1u);
    EXPECT_EQ(DisplacedText(displaced[0]),
              "Replaced the " + std::string(c.kind) + " " + (tmp_ / c.name) +
                  " with a new regular file; it was not followed");
  }
  EXPECT_EQ(ReadFile(tmp_ / "users_file"), "the user's");
  EXPECT_EQ(Lstat("users_file").st_uid, kUser);
  EXPECT_EQ(ReadFile(tmp_ / "root_only"), "secret");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "nowhere"));
}

TEST_F(DirectoryTest, ReadRegularReadsOnlyRegularFiles) {
  WriteFile(tmp_ / "f", std::string(200000, 'z'));
  ASSERT_EQ(::chmod((tmp_ / "f").c_str(), 0640), 0);
  std::string content;
  bool exists = false;
  struct stat st {};
  ASSERT_TRUE(dir_.ReadRegular("f", &content, &exists, &st).ok());
  EXPECT_TRUE(exists);
  EXPECT_EQ(content, std::string(200000, 'z'));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 200000);
  ASSERT_TRUE(dir_.ReadRegular("missing", &content, &exists).ok());
  EXPECT_FALSE(exists);
  ASSERT_EQ(::mkdir((tmp_ / "d").c_str(), 0755), 0);
  EXPECT_EQ(dir_.ReadRegular("d", &content, &exists).message(), (tmp_ / "d") + " is dir");
}

TEST_F(DirectoryTest, ReplaceAllReplacesAllOrLeavesTheOld) {
  WriteFile(tmp_ / "a", "old a");
  ASSERT_EQ(::chmod((tmp_ / "a").c_str(), 0600), 0);
  size_t replaced = 9;
  ASSERT_TRUE(dir_.ReplaceAll({{"a", "new a", 0644}, {"b", "new b", 0640}}, ".tmp.", &replaced).ok());
  EXPECT_EQ(replaced, 2u);
  EXPECT_EQ(ReadFile(tmp_ / "a"), "new a");
  EXPECT_EQ(ModeOf(tmp_ / "a"), 0600u);
  EXPECT_EQ(ReadFile(tmp_ / "b"), "new b");
  EXPECT_EQ(ModeOf(tmp_ / "b"), 0640u);
  ASSERT_TRUE(dir_.ReplaceAll({}, ".tmp.").ok());

  // A directory holds the second name: nothing is written and no temporary
  // file stays.
  ASSERT_EQ(::mkdir((tmp_ / "c").c_str(), 0755), 0);
  EXPECT_EQ(dir_.ReplaceAll({{"a", "newer a", 0644}, {"c", "c", 0644}, {"b", "newer b", 0644}}, ".tmp.", &replaced)
                .message(),
            (tmp_ / "c") + " is dir");
  EXPECT_EQ(replaced, 0u);
  EXPECT_EQ(ReadFile(tmp_ / "a"), "new a");
  EXPECT_EQ(ReadFile(tmp_ / "b"), "new b");
  EXPECT_EQ(Entries(), 3u);
}

TEST_F(DirectoryTest, OpenRefusesASymlinkedDirectory) {
  ASSERT_EQ(::mkdir((tmp_ / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((tmp_ / "real").c_str(), (tmp_ / "link").c_str()), 0);
  Directory d;
  EXPECT_TRUE(Directory::Open(tmp_ / "real/", &d).ok());
  EXPECT_EQ(d.path(), tmp_ / "real");
  for (const std::string& path : {tmp_ / "link", tmp_ / "link/", tmp_ / "link//"}) {
    EXPECT_EQ(Directory::Open(path, &d).message(), (tmp_ / "link") + " is a symbolic link; it is not followed");
  }
  EXPECT_EQ(dir_.OpenChild("link", &d).message(), (tmp_ / "link") + " is a symbolic link; it is not followed");
  EXPECT_EQ(Directory::Open(tmp_ / "gone", &d).message(), "open " + (tmp_ / "gone") + ": no such file or directory");
}

TEST_F(DirectoryTest, RemoveTakesTheLinkNotItsTarget) {
  WriteFile(tmp_ / "target", "kept");
  ASSERT_EQ(::symlink((tmp_ / "target").c_str(), (tmp_ / "link").c_str()), 0);
  std::filesystem::create_directories(tmp_ / "empty");
  std::filesystem::create_directories(tmp_ / "full/x");
  EXPECT_TRUE(dir_.Remove("link").ok());
  EXPECT_EQ(ReadFile(tmp_ / "target"), "kept");
  EXPECT_TRUE(dir_.Remove("empty").ok());
  EXPECT_FALSE(dir_.Remove("full").ok());
  EXPECT_EQ(dir_.Remove("gone").message(), "remove " + (tmp_ / "gone") + ": no such file or directory");

  // Only regular files with the prefixes go.
  WriteFile(tmp_ / ".tmp.IF_backend_1.0123", "");
  ASSERT_EQ(::symlink((tmp_ / "target").c_str(), (tmp_ / ".tmp.IF_backend_2.0123").c_str()), 0);
  WriteFile(tmp_ / "IF_backend_3", "");
  std::vector<std::string> removed;
  std::vector<errors::Error> failures;
  dir_.RemoveTemporaryFiles({".tmp.IF_backend_"}, &removed, &failures);
  EXPECT_EQ(removed, std::vector<std::string>{tmp_ / ".tmp.IF_backend_1.0123"});
  EXPECT_TRUE(failures.empty());
  std::vector<std::string> names;
  ASSERT_TRUE(dir_.Names(&names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{".tmp.IF_backend_2.0123", "IF_backend_3", "full", "target"}));
}

// Link and Rename act on the names themselves: a link is linked or renamed
// as a link, its target never touched.
TEST_F(DirectoryTest, LinkAndRenameNeverFollowALink) {
  WriteFile(tmp_ / "target", "kept");
  WriteFile(tmp_ / "file", "text");
  ASSERT_EQ(::symlink((tmp_ / "target").c_str(), (tmp_ / "link").c_str()), 0);

  ASSERT_TRUE(dir_.Link("file", "second").ok());
  EXPECT_EQ(Lstat("second").st_ino, Lstat("file").st_ino);
  ASSERT_TRUE(dir_.Link("link", "link2").ok());
  EXPECT_TRUE(S_ISLNK(Lstat("link2").st_mode));
  EXPECT_EQ(dir_.Link("file", "second").message(), "link " + (tmp_ / "file") + ": file exists");

  // A rename over a link replaces the link, not its target.
  ASSERT_TRUE(dir_.Rename("second", "link").ok());
  EXPECT_TRUE(S_ISREG(Lstat("link").st_mode));
  EXPECT_EQ(ReadFile(tmp_ / "target"), "kept");
  EXPECT_EQ(dir_.Rename("gone", "x").message(), "rename " + (tmp_ / "gone") + ": no such file or directory");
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
TEST_F(DirectoryTest, ConcurrentWritersNeverChangeTheMask) {
  ::umask(027);
  std::atomic<bool> done{false};
  std::atomic<int> bad_samples{0};
  std::thread sampler([&] {
    while (!done.load()) bad_samples += CurrentMask() != 027;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      Directory dir;
      ASSERT_TRUE(Directory::Open(tmp_.path(), &dir).ok());
      for (int i = 0; i < 50; ++i) {
        const std::string p = "f" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(dir.Replace({p, "x", 0644}, ".tmp.").ok());
        EXPECT_TRUE(dir.Replace({p, "y", 0644}, ".tmp.").ok());  // replacing keeps the mode
        const std::string q = p + "_batch";
        EXPECT_TRUE(dir.ReplaceAll({{q, "x", 0644}}, ".tmp.").ok());
        EXPECT_TRUE(dir.ReplaceAll({{q, "y", 0644}}, ".tmp.").ok());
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

// The start-up rule, on a tree under the test's own directory (root's,
// 0700); /tmp above it is sticky and writable by all, so the walk trusts
// what lies above the tree.
TEST_F(DirectoryTest, CheckRootOnlyPathFollowsOnlyLinksThatOnlyRootCouldMake) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  auto mkdir = [&](const std::string& name, mode_t mode, uid_t uid = 0) {
    std::filesystem::create_directories(tmp_ / name);
    ASSERT_EQ(::chmod((tmp_ / name).c_str(), mode), 0);
    ASSERT_EQ(::chown((tmp_ / name).c_str(), uid, 0), 0);
  };
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (tmp_ / name).c_str()), 0);
  };
  mkdir("etc/nginx/sites-enabled", 0755);
  mkdir("open", 0777);
  mkdir("sticky", 01777);
  mkdir("users", 0755, kUser);
  mkdir("real/pages", 0755);
  mkdir("open/pages", 0755);
  link(tmp_ / "real", "etc/good_link");   // only root could make it, to a good place
  link("../real", "etc/relative_link");
  link(tmp_ / "open", "etc/link_to_open");  // to a place others can change
  link(tmp_ / "real", "open/link");         // in a place others can change
  link(tmp_ / "real/pages", "etc/pages_link");

  struct Case {
    std::string dir;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"etc/nginx/sites-enabled", ""},
      {"etc/nginx/sites-enabled/", ""},
      {"etc/nginx/missing/deeper", ""},
      {"etc/good_link/pages", ""},
      {"etc/relative_link/pages", ""},
      {"open/pages", "open is writable by group or others (mode 0777): chmod go-w OPEN"},
      {"sticky", "sticky is writable by group or others (mode 1777): chmod go-w STICKY"},
      {"users/x", "users is owned by uid 1000, not root: chown root USERS"},
      {"etc/link_to_open/pages", "open is writable by group or others (mode 0777): chmod go-w OPEN"},
      {"open/link/pages", "open is writable by group or others (mode 0777): chmod go-w OPEN"},
      {"etc/pages_link", "etc/pages_link is a symbolic link, which the daemon does not follow: make it a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string want = c.error;
    for (const char* name : {"open", "sticky", "users"}) {
      std::string upper = name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
      if (auto at = want.find(upper); at != std::string::npos) want.replace(at, upper.size(), tmp_ / name);
    }
    if (!want.empty()) want = tmp_.path() + "/" + want;
    EXPECT_EQ(CheckRootOnlyPath(tmp_ / c.dir, tmp_.path()).message(), want);
  }
  // Without a trusted tree the walk reaches /tmp (sticky, writable by all).
  EXPECT_NE(CheckRootOnlyPath(tmp_ / "etc/nginx/sites-enabled").message().find("writable by group or others"),
            std::string::npos);
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0770), 0);
  EXPECT_EQ(CheckRootOnlyPath(tmp_ / "etc/nginx/sites-enabled", tmp_.path()).message(),
            tmp_.path() + " is writable by group or others (mode 0770): chmod go-w " + tmp_.path());
}

}  // namespace
}  // namespace siteagent::utils
