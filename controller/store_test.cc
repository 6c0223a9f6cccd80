#include "controller/store.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/journal.h"
#include "controller/render.h"
#include "pkg/ngcmd/process.h"
#include "tests/support/fake_nginx.h"
#include "tests/support/temp_dir.h"

namespace siteagent::controller {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using siteagent::testing::FakeNginx;
using siteagent::testing::ModeOf;
using siteagent::testing::ReadFile;
using siteagent::testing::TempDir;
using siteagent::testing::WriteFile;

const std::vector<std::string> kTestAndReload = {"-t", "-s reload"};
constexpr char kNoChangesLine[] = "[controller] [INFO] [No changes in the new website config, skip nginx -s reload]";

model::WebsiteConfig Site(int64_t id, const std::string& server_name = "www.example.com") {
  model::WebsiteConfig w;
  w.Id = id;
  w.ServerNames = {server_name};
  w.Ports = {"80"};
  w.Upstreams = {"http://10.0.0.1:8080"};
  return w;
}

// A record whose upstream the URL parser rejects.
model::WebsiteConfig Unrenderable(int64_t id) {
  model::WebsiteConfig w = Site(id);
  w.Upstreams = {"10.0.0.1:8080"};
  return w;
}

// The error the store must return for a record it cannot render.
errors::Error RecordError(const model::WebsiteConfig& w) {
  if (errors::Error err = ValidateWebsite(w)) return err;
  std::string ignored;
  return generateNginxConfig(w, &ignored);
}

std::string Render(const model::WebsiteConfig& w) {
  std::string text;
  EXPECT_TRUE(generateNginxConfig(w, &text).ok());
  return text;
}

// Every entry under dir (links not followed): path -> content, "<dir>" or
// "-> target".
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

std::vector<std::string> LinesWith(const std::string& log, const std::string& what) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(start, nl - start);
    if (line.find(what) != std::string::npos) lines.push_back(line.substr(line.find(what)));
    start = nl + 1;
  }
  return lines;
}

// While it lives, this process may write no file larger than `bytes` (a
// full disk, as a write sees it); SIGXFSZ is ignored so that the write fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  struct sigaction old_action_ {};
  struct rlimit old_limit_ {};
  bool ok_ = false;
};

class SiteStoreTest : public ::testing::Test {
 protected:
  SiteStoreTest() : store_(site_dir_ + "/", nginx_.options()) { old_mask_ = ::umask(022); }
  ~SiteStoreTest() override { ::umask(old_mask_); }

  std::string site(const std::string& name) const { return site_dir_ + "/" + name; }
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(site(name))); }
  void MakeSiteDir() { fs::create_directories(site_dir_); }

  TempDir tmp_;
  const std::string site_dir_ = tmp_ / "sites-enabled";
  FakeNginx nginx_;
  SiteStore store_;
  mode_t old_mask_ = 0;
};

TEST_F(SiteStoreTest, UnchangedSiteFileRunsNoNginx) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), Render(Site(7)));
  CaptureStderr();
  EXPECT_TRUE(store_.generateConfigAndReload(Site(7)).ok());
  EXPECT_THAT(GetCapturedStderr(), HasSubstr(kNoChangesLine));
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
  EXPECT_FALSE(Exists("BAK_IF_backend_7"));
}

// Waits (bounded) until a file changed now gets a later time than `path`
// has: file times come from a coarse clock.
void WaitPastTheTimeOf(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Once read, a site file's text is known while the file stays the same; a
// change behind the store is still found, even one that keeps the length,
// and so is a site directory made again.
TEST_F(SiteStoreTest, FileChangedBehindTheStoreIsWrittenAgain) {
  // An hour ahead: every file counts as long unchanged when it is read.
  SiteStore store(site_dir_ + "/", nginx_.options(),
                  [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  const std::string file = site("IF_backend_7");
  const std::string text = Render(Site(7));
  const std::string other = "#" + text.substr(1);
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"same length, in place",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::pwrite(fd, "#", 1, 0), 1);
         ::close(fd);
       }},
      {"replaced by another file",
       [&] {
         WriteFile(file + ".new", other);
         fs::rename(file + ".new", file);
       }},
      {"emptied", [&] { fs::resize_file(file, 0); }},
      {"directory made again",
       [&] {
         fs::remove_all(site_dir_);
         MakeSiteDir();
         WriteFile(file, other);
       }},
  };
  MakeSiteDir();
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(store.generateConfigAndReload(Site(7)).ok());
    ASSERT_TRUE(store.generateConfigAndReload(Site(7)).ok());  // unchanged: now known
    WaitPastTheTimeOf(file);
    change();
    nginx_.ClearCalls();
    EXPECT_TRUE(store.generateConfigAndReload(Site(7)).ok());
    EXPECT_EQ(ReadFile(file), text);
    EXPECT_EQ(nginx_.Calls(), kTestAndReload);
  }
}

TEST_F(SiteStoreTest, AcceptedChangesAreWrittenAndBackupsRemoved) {
  // A new site: the directory is created, the file gets 0644.
  ASSERT_TRUE(store_.generateConfigAndReload(Site(7)).ok());
  EXPECT_EQ(ReadFile(site("IF_backend_7")), Render(Site(7)));
  EXPECT_EQ(ModeOf(site("IF_backend_7")), 0644u);
  EXPECT_EQ(nginx_.Calls(), kTestAndReload);

  // A changed site keeps its mode (and group); the backup (and an old
  // leftover) goes. The file is replaced, not rewritten in place: a reader
  // that opened the old file reads the old text whole.
  ::chmod(site("IF_backend_7").c_str(), 0600);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(site("IF_backend_7").c_str(), 0, 4322), 0);
  }
  WriteFile(site("BAK_IF_backend_7"), "leftover");
  std::ifstream reader(site("IF_backend_7"), std::ios::binary);
  nginx_.ClearCalls();
  ASSERT_TRUE(store_.generateConfigAndReload(Site(7, "other.example.com")).ok());
  EXPECT_EQ(ReadFile(site("IF_backend_7")), Render(Site(7, "other.example.com")));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), Render(Site(7)));
  EXPECT_EQ(ModeOf(site("IF_backend_7")), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(site("IF_backend_7").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(nginx_.Calls(), kTestAndReload);
  EXPECT_EQ(Snapshot(site_dir_).size(), 1u) << "only IF_backend_7 is left";
}

// Another user who could write in the site directory plants links and a
// FIFO where the store writes: each is replaced by a new root-owned file of
// the normal mode with an ERROR line, and nothing is read through, copied
// from or written through a link. Once for records applied one by one, once
// for a batch.
TEST_F(SiteStoreTest, PlantedLinksAreReplacedNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  const std::string users_file = tmp_ / "users_file";
  const std::string root_only = tmp_ / "root_only";
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "one by one");
    fs::remove_all(site_dir_);
    MakeSiteDir();
    ASSERT_TRUE(siteagent::testing::WriteUsersFile(users_file));
    WriteFile(root_only, "secret");
    ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
    // 7: a link to the user's own file. 8: a link to a root-only file and a
    // link where its backup would go. 9: a site file whose backup name is a
    // link to the user's file. 10: a FIFO.
    fs::create_symlink(users_file, site("IF_backend_7"));
    fs::create_symlink(root_only, site("IF_backend_8"));
    fs::create_symlink(users_file, site("BAK_IF_backend_8"));
    WriteFile(site("IF_backend_9"), "old 9");
    fs::create_symlink(users_file, site("BAK_IF_backend_9"));
    ASSERT_EQ(::mkfifo(site("IF_backend_10").c_str(), 0666), 0);

    const std::vector<model::WebsiteConfig> sites = {Site(7), Site(8), Site(9), Site(10)};
    CaptureStderr();
    if (batch) {
      for (const errors::Error& err : store_.generateConfigsAndReload(sites)) EXPECT_TRUE(err.ok()) << err.message();
    } else {
      for (const auto& w : sites) EXPECT_TRUE(store_.generateConfigAndReload(w).ok());
    }
    const std::string log = GetCapturedStderr();

    for (const auto& w : sites) {
      const std::string name = "IF_backend_" + std::to_string(w.Id);
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::lstat(site(name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(ReadFile(site(name)), Render(w));
    }
    for (const char* name : {"IF_backend_7", "IF_backend_8", "BAK_IF_backend_9"}) {
      EXPECT_THAT(log, HasSubstr("[controller] [ERROR] Replaced the symbolic link " + site(name) +
                                 " with a new regular file; it was not followed"));
    }
    EXPECT_THAT(log, HasSubstr("[controller] [ERROR] Replaced the FIFO " + site("IF_backend_10")));
    // The user's file and the root-only one are as they were; no copy of
    // the secret exists; the backup link of a site that had no backup is
    // left alone, the other went with its backup.
    EXPECT_EQ(ReadFile(users_file), "the user's");
    EXPECT_EQ(ModeOf(users_file), 0666u);
    EXPECT_EQ(ReadFile(root_only), "secret");
    const auto snapshot = Snapshot(site_dir_);
    for (const auto& [name, content] : snapshot) EXPECT_NE(content, "secret") << name;
    EXPECT_EQ(snapshot.at("BAK_IF_backend_8"), "-> " + users_file);
    EXPECT_FALSE(snapshot.contains("BAK_IF_backend_9"));
  }

  // A refused change to a planted link leaves neither the link nor a file.
  fs::create_symlink(users_file, site("IF_backend_11"));
  nginx_.SetTest("nginx: [emerg] bad\n", 1);
  EXPECT_FALSE(store_.generateConfigAndReload(Site(11)).ok());
  EXPECT_FALSE(Exists("IF_backend_11"));
  EXPECT_EQ(ReadFile(users_file), "the user's");

  // A link in place of the site directory fails every change.
  fs::remove_all(site_dir_);
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", site_dir_);
  EXPECT_EQ(store_.generateConfigAndReload(Site(12)).message(), site_dir_ + " is a symbolic link; it is not followed");
  EXPECT_EQ(store_.generateConfigsAndReload({Site(12)})[0].message(),
            site_dir_ + " is a symbolic link; it is not followed");
  EXPECT_THAT(Snapshot(tmp_ / "elsewhere"), IsEmpty());
}

TEST_F(SiteStoreTest, RefusedNewSiteLeavesNothing) {
  nginx_.SetTest("nginx: [emerg] bad\nnginx: configuration file /etc/nginx/nginx.conf test failed\n", 1);
  errors::Error err = store_.generateConfigAndReload(Site(7));
  EXPECT_EQ(err.message(), "nginx: [emerg] bad\nnginx: configuration file /etc/nginx/nginx.conf test failed\n: exit status 1");
  EXPECT_THAT(nginx_.Calls(), ElementsAre("-t"));
  EXPECT_THAT(Snapshot(site_dir_), IsEmpty());
}

TEST_F(SiteStoreTest, RefusedChangeRestoresTheOldFileByteForByte) {
  MakeSiteDir();
  const std::string old_text = "upstream backend_7 {\n    server old;\n}\n\n  trailing  ";
  WriteFile(site("IF_backend_7"), old_text);
  ::chmod(site("IF_backend_7").c_str(), 0640);
  const std::string alert = "2026/12/16 20:34:35 [alert] 1#1: kill(2, 1) failed (3: No such process)\n";
  nginx_.SetReload(alert, 0);

  errors::Error err = store_.generateConfigAndReload(Site(7));
  EXPECT_EQ(err.message(), "nginx conf reload error: " + alert);
  EXPECT_EQ(ReadFile(site("IF_backend_7")), old_text);
  EXPECT_EQ(ModeOf(site("IF_backend_7")), 0640u);
  // The signal was sent: nginx is reloaded again with the restored file.
  EXPECT_EQ(nginx_.Calls(), (std::vector<std::string>{"-t", "-s reload", "-t", "-s reload"}));
  EXPECT_EQ(Snapshot(site_dir_).size(), 1u) << "no backup, no temporary file";
}

TEST_F(SiteStoreTest, ReloadThatOnlyReportsANoticeOrWarningSucceeds) {
  nginx_.SetReload("2026/12/16 20:34:35 [notice] 14256#14256: signal process started\n"
                   "nginx: [warn] could not build optimal proxy_headers_hash, you should increase either "
                   "proxy_headers_hash_max_size: 512 or proxy_headers_hash_bucket_size: 64\n",
                   0);
  EXPECT_TRUE(store_.generateConfigAndReload(Site(7)).ok());
  EXPECT_EQ(ReadFile(site("IF_backend_7")), Render(Site(7)));
}

TEST_F(SiteStoreTest, RejectedRecordTouchesNothing) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), "old");
  model::WebsiteConfig injected = Site(7, "a.example.com;\n    include /etc/passwd");
  model::WebsiteConfig cases[] = {injected, Unrenderable(7)};
  for (const auto& w : cases) {
    errors::Error want = RecordError(w);
    ASSERT_TRUE(want.failed()) << w.ServerNames[0];
    EXPECT_EQ(store_.generateConfigAndReload(w).message(), want.message());
  }
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
  EXPECT_EQ(Snapshot(site_dir_), (std::map<std::string, std::string>{{"IF_backend_7", "old"}}));
}

// A write that fails half-way (the file size limit stands in for a full
// disk; it holds for root too) leaves the old file and no backup.
TEST_F(SiteStoreTest, FailedWriteLeavesTheOldFileAndNoBackup) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), "old");
  const std::string text = Render(Site(7));
  ASSERT_GT(text.size(), 200u);

  errors::Error err;
  {
    const FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    err = store_.generateConfigAndReload(Site(7));
  }

  EXPECT_THAT(err.message(), StartsWith("write " + site(".tmp.IF_backend_7.")));
  EXPECT_THAT(err.message(), HasSubstr(": file too large"));
  EXPECT_EQ(Snapshot(site_dir_), (std::map<std::string, std::string>{{"IF_backend_7", "old"}}));
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
}

// A full synchronisation whose files cannot be written (a full disk) fails
// as a whole and puts every file back, its removals included.
TEST_F(SiteStoreTest, FullSyncThatCannotWriteChangesNothing) {
  MakeSiteDir();
  WriteFile(site("IF_backend_1"), "old");
  WriteFile(site("IF_backend_9"), "stale");
  const auto before = Snapshot(site_dir_);
  ASSERT_EQ(store_.SiteFileCount(), 2u);

  errors::Error err;
  std::string log;
  {
    const FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    CaptureStderr();
    err = store_.generateFullConfigAndReload({Site(1), Site(2)});
    log = GetCapturedStderr();
  }

  EXPECT_THAT(err.message(), StartsWith("write " + site(".tmp.IF_backend_")));
  EXPECT_THAT(err.message(), HasSubstr(": file too large"));
  EXPECT_EQ(Snapshot(site_dir_), before);
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
  EXPECT_THAT(LinesWith(log, "[controller] [WARN]"), IsEmpty());
  EXPECT_EQ(store_.SiteFileCount(), 2u);
}

// When the old text cannot be put back, the backup is its only copy: it is
// kept and an ERROR line names it. (This nginx refuses the change and puts a
// non-empty directory where the site file was, which the restore does not
// replace.)
TEST_F(SiteStoreTest, FailedRollbackKeepsTheBackupAndSaysSo) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), "old");
  const std::string nginx = tmp_ / "nginx";
  WriteFile(nginx, "#!/bin/sh\nrm -f '" + site("IF_backend_7") + "'\nmkdir -p '" + site("IF_backend_7") +
                       "/x'\necho refused\nexit 1\n");
  ::chmod(nginx.c_str(), 0755);
  ngcmd::Options options = nginx_.options();
  options.program = nginx;
  SiteStore store(site_dir_ + "/", options);

  CaptureStderr();
  errors::Error err = store.generateConfigAndReload(Site(7));
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(err.message(), site("IF_backend_7") + " is dir");
  EXPECT_EQ(ReadFile(site("BAK_IF_backend_7")), "old");
  EXPECT_THAT(log, HasSubstr("[controller] [ERROR] Failed to roll back " + site("IF_backend_7") +
                             "; its previous content is kept in " + site("BAK_IF_backend_7")));
}

TEST_F(SiteStoreTest, FullSyncRemovesStaleEntriesByName) {
  MakeSiteDir();
  fs::create_directories(site("sub"));
  fs::create_directories(site("IF_backend_dir"));
  fs::create_directories(tmp_ / "outside");
  const std::map<std::string, std::string> removed = {
      {"IF_backend_1", "1"}, {"IF_backend_7.bak", "7"}, {"IF_backend_", "bare"},
      {"sub/IF_backend_3", "3"}, {"IF_backend_dir/IF_backend_4", "4"}};
  const std::map<std::string, std::string> kept = {
      {"other.conf", "o"}, {"IF_backen", "short"}, {"sub/keep.conf", "k"},
      {".tmp.IF_backend_5.0123", "t"}, {"sub/IF_backend_9", "expected, in a subdirectory"}};
  for (const auto& [name, data] : removed) WriteFile(site(name), data);
  for (const auto& [name, data] : kept) WriteFile(site(name), data);
  // A leftover backup of a removed file is the removal's own backup name:
  // it goes with the removal's backup.
  WriteFile(site("BAK_IF_backend_1"), "b");
  WriteFile(tmp_ / "outside/IF_backend_6", "6");
  fs::create_directory_symlink(tmp_ / "outside", site("IF_backend_link"));
  fs::create_directory_symlink(tmp_ / "outside", site("link"));

  CaptureStderr();
  ASSERT_TRUE(store_.generateFullConfigAndReload({Site(9)}).ok());
  std::string log = GetCapturedStderr();

  std::map<std::string, std::string> want = kept;
  want["sub"] = "<dir>";
  want["IF_backend_dir"] = "<dir>";  // not empty when visited, emptied afterwards
  want["link"] = "-> " + (tmp_ / "outside");
  want["IF_backend_9"] = Render(Site(9));
  EXPECT_EQ(Snapshot(site_dir_), want);
  EXPECT_EQ(ReadFile(tmp_ / "outside/IF_backend_6"), "6") << "links are not followed";
  EXPECT_THAT(LinesWith(log, "[controller] [WARN]"),
              ElementsAre("[controller] [WARN] [remove " + site("IF_backend_dir") + ": directory not empty]"));
  EXPECT_EQ(nginx_.Calls(), kTestAndReload);
}

TEST_F(SiteStoreTest, FullSyncOfNothing) {
  MakeSiteDir();
  fs::create_directories(site("sub/IF_backend_empty"));
  WriteFile(site("IF_backend_1"), "1");
  WriteFile(site("sub/IF_backend_2"), "2");
  WriteFile(site("BAK_IF_backend_3"), "b");
  nginx_.ClearCalls();
  ASSERT_TRUE(store_.generateFullConfigAndReload({}).ok());
  EXPECT_EQ(Snapshot(site_dir_), (std::map<std::string, std::string>{{"BAK_IF_backend_3", "b"}, {"sub", "<dir>"}}));
  // The removed websites are unloaded with one test and reload.
  EXPECT_EQ(nginx_.Calls(), kTestAndReload);

  // Nothing removed, nothing written: nginx is left alone.
  nginx_.ClearCalls();
  ASSERT_TRUE(store_.generateFullConfigAndReload({}).ok());
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
}

TEST_F(SiteStoreTest, FullSyncWarnsAboutBadRecordsAndGoesOn) {
  // No site directory yet: the first write creates it.
  CaptureStderr();
  ASSERT_TRUE(store_.generateFullConfigAndReload({Site(1), Unrenderable(2), Site(3)}).ok());
  std::string log = GetCapturedStderr();
  errors::Error render_error = RecordError(Unrenderable(2));
  ASSERT_TRUE(render_error.failed());
  EXPECT_THAT(LinesWith(log, "[controller] [WARN]"), ElementsAre("[controller] [WARN] [" + render_error.message() + "]"));
  EXPECT_EQ(Snapshot(site_dir_), (std::map<std::string, std::string>{{"IF_backend_1", Render(Site(1))},
                                                                    {"IF_backend_3", Render(Site(3))}}));
  EXPECT_EQ(nginx_.Calls(), kTestAndReload) << "one test and reload for the whole batch";

  // Unchanged records: nothing to do.
  nginx_.ClearCalls();
  CaptureStderr();
  ASSERT_TRUE(store_.generateFullConfigAndReload({Site(1), Site(3)}).ok());
  EXPECT_EQ(LinesWith(GetCapturedStderr(), "[controller] [INFO]").size(), 2u);
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
}

// Once the daemon stops, a full synchronisation whose batch nginx refused
// applies no record one by one: the directory stays as it was, the answer
// says what was left out.
TEST_F(SiteStoreTest, FullSyncTakesNoFurtherRecordOnceStopping) {
  MakeSiteDir();
  WriteFile(site("IF_backend_1"), Render(Site(1, "old.example")));
  nginx_.RefuseWhileSiteHas(site_dir_, "bad.example");
  ngcmd::StopDeadline stop;
  ngcmd::Options options = nginx_.options();
  options.stop = &stop;
  SiteStore store(site_dir_ + "/", options);
  stop.Start(std::chrono::seconds(30));
  CaptureStderr();
  errors::Error err = store.generateFullConfigAndReload({Site(1), Site(2, "bad.example"), Site(3)});
  GetCapturedStderr();
  EXPECT_EQ(err.message(), "shutting down: 3 of 3 records not applied");
  EXPECT_EQ(Snapshot(site_dir_),
            (std::map<std::string, std::string>{{"IF_backend_1", Render(Site(1, "old.example"))}}));
  EXPECT_EQ(store.SiteFileCount(), 1u);
}

// A full synchronisation ends in the same files, and warns about the same
// records, as removing the stale site and applying the records one by one;
// it runs nginx once when nginx accepts.
TEST_F(SiteStoreTest, BatchedFullSyncMatchesRecordByRecord) {
  const std::string kBad = "refused.example.com";
  struct Case {
    std::string name;
    std::vector<model::WebsiteConfig> sites;
    size_t batched_calls;  // nginx runs of the batched synchronisation
  } cases[] = {
      {"all accepted", {Site(1), Site(2, "changed.example.com"), Site(3), Site(4)}, 2},
      {"one refused", {Site(1), Site(2, kBad), Site(3), Site(4, "changed.example.com")}, 1 + 2 + 2},
      // The refused change is rolled back; the stale site 9 is still unloaded.
      {"only the refused one changes", {Site(2, kBad), Site(3)}, 1 + 2},
      {"refused new site, repeated ids", {Site(5, kBad), Site(1, "x.example.com"), Site(1, "y.example.com"), Unrenderable(6)},
       1 + 1 + 2},
      {"repeated id, accepted", {Site(1, "x.example.com"), Site(4), Site(1, "y.example.com")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> end_state[2];
    std::vector<std::string> warnings[2];
    size_t calls[2];
    for (int batched = 0; batched < 2; ++batched) {
      TempDir dir;
      const std::string sites = dir / "sites";
      fs::create_directories(sites);
      // Sites 3 and 4 are in place already; 2 has a leftover backup; 9 is stale.
      WriteFile(sites + "/IF_backend_2", "old two");
      WriteFile(sites + "/BAK_IF_backend_2", "leftover");
      WriteFile(sites + "/IF_backend_3", Render(Site(3)));
      WriteFile(sites + "/IF_backend_4", Render(Site(4)));
      WriteFile(sites + "/IF_backend_9", "stale");
      FakeNginx nginx;
      nginx.RefuseWhileSiteHas(sites, kBad);
      SiteStore store(sites + "/", nginx.options());

      CaptureStderr();
      if (batched == 1) {
        ASSERT_TRUE(store.generateFullConfigAndReload(c.sites).ok());
      } else {
        // Record by record: the sites not listed go, then each record on its
        // own; each failure is what the synchronisation warns about.
        std::set<uint64_t> stale = {2, 3, 4, 9};
        for (const auto& w : c.sites) stale.erase(static_cast<uint64_t>(w.Id));
        ASSERT_TRUE(store.deleteConfigAndReload(std::vector<uint64_t>(stale.begin(), stale.end())).ok());
        for (const auto& w : c.sites) {
          if (errors::Error err = store.generateConfigAndReload(w)) {
            const std::string& text = err.message();
            const size_t nl = text.find('\n');
            warnings[0].push_back("[controller] [WARN] [" + (nl == std::string::npos ? text + "]" : text.substr(0, nl)));
          }
        }
      }
      std::string log = std::regex_replace(GetCapturedStderr(), std::regex(sites), "<sites>");
      end_state[batched] = Snapshot(sites);
      if (batched == 1) warnings[1] = LinesWith(log, "[controller] [WARN]");
      calls[batched] = nginx.Calls().size();
    }
    EXPECT_EQ(end_state[1], end_state[0]);
    EXPECT_EQ(warnings[1], warnings[0]);
    EXPECT_EQ(calls[1], c.batched_calls);
    EXPECT_FALSE(end_state[0].contains("IF_backend_9"));
  }
}

// A run of records applied as one batch gives every record the result that
// applying them one by one would give, leaves the same files, and runs nginx
// far fewer times.
TEST_F(SiteStoreTest, BatchMatchesOneByOne) {
  const std::string kBad = "refused.example.com";
  std::vector<model::WebsiteConfig> hundred;
  for (int64_t id = 100; id < 200; ++id) hundred.push_back(Site(id, id == 150 ? kBad : "h.example.com"));
  struct Case {
    std::string name;
    std::vector<model::WebsiteConfig> sites;
    size_t max_batched_runs;
  } cases[] = {
      {"all accepted, one unchanged", {Site(1), Site(2, "changed.example.com"), Site(3)}, 2},
      {"one refused in the middle", {Site(1), Site(5, kBad), Site(3, "x.example.com"), Site(6)}, 6},
      {"refused first and last", {Site(5, kBad), Site(1, "x.example.com"), Site(6, kBad)}, 10},
      {"all refused", {Site(5, kBad), Site(6, kBad), Site(2, kBad)}, 12},
      {"same id twice: the later wins", {Site(1, "x.example.com"), Site(4), Site(1, "y.example.com")}, 4},
      {"a refused record repeated", {Site(5, kBad), Site(5, kBad), Site(2, kBad), Site(2)}, 10},
      {"a change undone in the run", {Site(3, "x.example.com"), Site(3)}, 4},
      {"records that do not render", {Unrenderable(6), Site(1, "x.example.com"), Unrenderable(1)}, 2},
      {"100 records, one refused", hundred, 2 * 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> end_state[2];
    std::vector<std::string> results[2];
    size_t runs[2];
    for (int batched = 0; batched < 2; ++batched) {
      TempDir dir;
      const std::string sites = dir / "sites";
      fs::create_directories(sites);
      WriteFile(sites + "/IF_backend_2", "old two");
      WriteFile(sites + "/IF_backend_3", Render(Site(3)));
      WriteFile(sites + "/IF_backend_4", Render(Site(4)));
      FakeNginx nginx;
      nginx.RefuseWhileSiteHas(sites, kBad);
      SiteStore store(sites + "/", nginx.options());
      std::vector<errors::Error> got;
      if (batched == 1) {
        got = store.generateConfigsAndReload(c.sites);
      } else {
        for (const auto& w : c.sites) got.push_back(store.generateConfigAndReload(w));
      }
      for (const auto& err : got) results[batched].push_back(err.message());
      end_state[batched] = Snapshot(sites);
      runs[batched] = nginx.Calls().size();
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(end_state[1], end_state[0]);
    EXPECT_LE(runs[1], c.max_batched_runs);
  }
}

// nginx refuses even without the batch (a broken file elsewhere): every
// record gets nginx's error, without a search per record.
// nginx cut off at its time limit says nothing of the records: a batch and
// a full synchronisation fail as a whole with the time-out, after one run,
// and nothing is left written.
TEST_F(SiteStoreTest, NginxOutOfTimeFailsTheWholeBatch) {
  MakeSiteDir();
  const std::string runs = tmp_ / "slow-nginx-runs";
  const std::string slow = tmp_ / "slow-nginx";
  WriteFile(slow, "#!/bin/sh\necho run >> '" + runs + "'\nexec sleep 5\n");
  fs::permissions(slow, fs::perms::owner_all);
  ngcmd::Options options;
  options.program = slow;
  options.timeout = std::chrono::seconds(1);
  SiteStore store(site_dir_ + "/", options);
  const std::vector<model::WebsiteConfig> sites = {Site(1, "a.example"), Site(2, "b.example"), Site(3, "c.example")};
  for (const errors::Error& err : store.generateConfigsAndReload(sites)) {
    EXPECT_EQ(err.kind(), errors::Kind::kTimedOut) << err.message();
  }
  EXPECT_EQ(ReadFile(runs), "run\n");
  EXPECT_EQ(store.generateFullConfigAndReload(sites).kind(), errors::Kind::kTimedOut);
  EXPECT_EQ(ReadFile(runs), "run\nrun\n");
  EXPECT_THAT(Snapshot(site_dir_), IsEmpty());
}

TEST_F(SiteStoreTest, BatchThatNginxRefusesWhateverItHolds) {
  MakeSiteDir();
  nginx_.SetTest("nginx: [emerg] broken elsewhere\n", 1);
  std::vector<model::WebsiteConfig> sites;
  for (int64_t id = 1; id <= 50; ++id) sites.push_back(Site(id));
  for (const auto& err : store_.generateConfigsAndReload(sites)) {
    EXPECT_EQ(err.message(), "nginx: [emerg] broken elsewhere\n: exit status 1");
  }
  EXPECT_LE(nginx_.Calls().size(), 16u);
  EXPECT_THAT(Snapshot(site_dir_), IsEmpty());
}

TEST_F(SiteStoreTest, DeletionRemovesSiteFilesThenReloads) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), "7");
  WriteFile(site("BAK_IF_backend_7"), "b");  // a leftover backup: the removal's backup replaces it
  ASSERT_TRUE(store_.deleteConfigAndReload({7, 8}).ok());
  EXPECT_THAT(Snapshot(site_dir_), IsEmpty());
  EXPECT_EQ(nginx_.Calls(), kTestAndReload);

  // Nothing to remove: nginx is still tested and reloaded, and its result is
  // the answer.
  for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{8}, std::vector<uint64_t>{}}) {
    nginx_.ClearCalls();
    nginx_.SetTest("nginx: [emerg] broken\n", 1);
    EXPECT_EQ(store_.deleteConfigAndReload(ids).message(), "nginx: [emerg] broken\n: exit status 1");
    EXPECT_THAT(nginx_.Calls(), ElementsAre("-t"));
  }
}

// A deletion that nginx refuses puts the files back: the answer fails and
// nothing changed.
TEST_F(SiteStoreTest, RefusedDeletionPutsTheFilesBack) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), "7");
  ::chmod(site("IF_backend_7").c_str(), 0640);
  WriteFile(site("IF_backend_8"), "8");
  nginx_.SetTest("nginx: [emerg] broken\n", 1);
  const auto before = Snapshot(site_dir_);
  EXPECT_EQ(store_.deleteConfigAndReload({7, 8}).message(), "nginx: [emerg] broken\n: exit status 1");
  EXPECT_EQ(Snapshot(site_dir_), before);
  EXPECT_EQ(ModeOf(site("IF_backend_7")), 0640u);
  EXPECT_EQ(store_.SiteFileCount(), 2u);
}

TEST_F(SiteStoreTest, DeletionOfADirectoryChangesNothing) {
  MakeSiteDir();
  WriteFile(site("IF_backend_1"), "1");
  WriteFile(site("IF_backend_3"), "3");
  fs::create_directories(site("IF_backend_2"));
  EXPECT_EQ(store_.deleteConfigAndReload({1, 2, 3}).message(), site("IF_backend_2") + " is dir");
  EXPECT_TRUE(Exists("IF_backend_1"));
  EXPECT_TRUE(Exists("IF_backend_3"));
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
}

// The master refuses every reload while a site file listens on a port that
// another process holds.
class ConfirmedStoreTest : public SiteStoreTest {
 protected:
  ConfirmedStoreTest() {
    nginx_.StartMaster();
    nginx_.MasterRefusesWhileSiteHas(site_dir_, "0.0.0.0:8080");
    store_ = SiteStore(site_dir_ + "/", nginx_.options());
  }
  static model::WebsiteConfig Busy(int64_t id) {
    model::WebsiteConfig w = Site(id, "busy.example.com");
    w.Ports = {"8080"};
    return w;
  }
  const std::string kNotApplied =
      "nginx did not apply the configuration: 2026/12/16 20:34:35 [emerg] 4242#4242: bind() to 0.0.0.0:8080 "
      "failed (98: Address already in use)\n2026/12/16 20:34:36 [emerg] 4242#4242: still could not bind()";
};

TEST_F(ConfirmedStoreTest, RefusedByTheMasterIsRolledBackAndReloadedAgain) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), Render(Site(7)));
  CaptureStderr();
  EXPECT_EQ(store_.generateConfigAndReload(Busy(7)).message(), kNotApplied);
  EXPECT_EQ(store_.generateConfigAndReload(Busy(8)).message(), kNotApplied);
  EXPECT_THAT(GetCapturedStderr(), Not(HasSubstr("[ERROR]")));
  EXPECT_EQ(Snapshot(site_dir_), (std::map<std::string, std::string>{{"IF_backend_7", Render(Site(7))}}));
  // Each refusal is followed by a reload of what is on disk, which the
  // master accepts: it runs exactly the previous sites.
  EXPECT_EQ(nginx_.Calls().size(), 8u);
  EXPECT_EQ(nginx_.Generations(), 2u);

  // The next valid change is accepted.
  EXPECT_TRUE(store_.generateConfigAndReload(Site(9)).ok());
  EXPECT_EQ(nginx_.Generations(), 3u);
}

TEST_F(ConfirmedStoreTest, FullSyncLeavesOutOnlyWhatTheMasterRefuses) {
  {
    MakeSiteDir();
    WriteFile(site("IF_backend_9"), "stale");
    CaptureStderr();
    ASSERT_TRUE(store_.generateFullConfigAndReload({Site(1), Busy(2), Site(3)}).ok());
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(Snapshot(site_dir_), (std::map<std::string, std::string>{{"IF_backend_1", Render(Site(1))},
                                                                       {"IF_backend_3", Render(Site(3))}}));
    EXPECT_EQ(LinesWith(log, "[controller] [WARN]"),
              std::vector<std::string>{"[controller] [WARN] [" + kNotApplied.substr(0, kNotApplied.find('\n'))});
    EXPECT_THAT(log, HasSubstr("[controller] [WARN] [" + kNotApplied + "]\n"));
    EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
  }
}

// The master refuses a batch: the record it refuses is found with
// confirmed reloads and is the only one left out.
TEST_F(ConfirmedStoreTest, BatchLeavesOutOnlyWhatTheMasterRefuses) {
  MakeSiteDir();
  std::vector<model::WebsiteConfig> sites;
  for (int64_t id = 1; id <= 20; ++id) sites.push_back(id == 12 ? Busy(id) : Site(id));
  CaptureStderr();
  std::vector<errors::Error> got = store_.generateConfigsAndReload(sites);
  EXPECT_THAT(GetCapturedStderr(), Not(HasSubstr("[ERROR]")));
  ASSERT_EQ(got.size(), sites.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message(), i == 11 ? kNotApplied : "") << i;
  }
  EXPECT_FALSE(Exists("IF_backend_12"));
  EXPECT_TRUE(Exists("IF_backend_20"));
  EXPECT_THAT(Snapshot(site_dir_), Not(::testing::Contains(::testing::Key(StartsWith("BAK_")))));
  EXPECT_LE(nginx_.Calls().size(), 2u * 7);
}

// A deletion, and the removals of a full synchronisation, that the master
// does not apply are put back: the answer fails and the disk is as it was.
TEST_F(ConfirmedStoreTest, UnconfirmedRemovalsArePutBack) {
  MakeSiteDir();
  WriteFile(site("IF_backend_5"), Render(Busy(5)));  // put there by hand
  WriteFile(site("IF_backend_7"), Render(Site(7)));
  WriteFile(site("IF_backend_8"), Render(Site(8)));
  const auto before = Snapshot(site_dir_);
  CaptureStderr();
  EXPECT_EQ(store_.deleteConfigAndReload({7}).message(), kNotApplied);
  EXPECT_EQ(Snapshot(site_dir_), before);

  EXPECT_EQ(store_.generateFullConfigAndReload({Busy(5)}).message(), kNotApplied);
  EXPECT_EQ(Snapshot(site_dir_), before);
  // The hand-made site keeps the master refusing the reload that would
  // make it run the restored files too, which is said.
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[controller] [ERROR] nginx may not run the site files on disk until a "
                                             "later reload succeeds: " + kNotApplied));
  EXPECT_EQ(store_.SiteFileCount(), 3u);
}

// With no master, nothing can be applied: a full synchronisation and a
// deletion fail with nginx's reason and leave the disk as it was.
TEST_F(ConfirmedStoreTest, NoMasterFailsSyncAndDeletionAndKeepsTheDisk) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), Render(Site(7)));
  WriteFile(site("IF_backend_9"), "stale");
  nginx_.StopMaster();
  const auto before = Snapshot(site_dir_);
  CaptureStderr();
  const auto no_pid_file = ::testing::AllOf(StartsWith("nginx: [error] open() \""),
                                            ::testing::EndsWith("nginx.pid\" failed (2: No such file or directory)\n: exit status 1"));
  EXPECT_THAT(store_.generateFullConfigAndReload({Site(1), Site(2)}).message(), no_pid_file);
  EXPECT_EQ(Snapshot(site_dir_), before);
  EXPECT_THAT(store_.generateFullConfigAndReload({Site(7, "new.example.com")}).message(), no_pid_file);
  EXPECT_EQ(Snapshot(site_dir_), before);
  EXPECT_THAT(store_.deleteConfigAndReload({7, 9}).message(), no_pid_file);
  EXPECT_EQ(Snapshot(site_dir_), before);
  EXPECT_THAT(LinesWith(GetCapturedStderr(), "[controller] [WARN]"), IsEmpty());
}

TEST_F(ConfirmedStoreTest, NoMasterMakesAChangeFailAndKeepsTheDisk) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), Render(Site(7)));
  nginx_.StopMaster();
  const auto before = Snapshot(site_dir_);
  // What `nginx -s reload` says without a pid file.
  EXPECT_THAT(store_.generateConfigAndReload(Site(7, "new.example.com")).message(),
              ::testing::AllOf(StartsWith("nginx: [error] open() \""),
                               ::testing::EndsWith("nginx.pid\" failed (2: No such file or directory)\n: exit status 1")));
  EXPECT_EQ(Snapshot(site_dir_), before);
  // No signal went out: nothing to reload again.
  EXPECT_EQ(nginx_.Calls(), std::vector<std::string>{"-t"});
}

// The count is taken from the directory once and then follows what the
// store itself writes and removes: new files, rolled-back new files (one by
// one and in a batch), deletions and a full synchronisation's removals.
TEST_F(SiteStoreTest, SiteFileCountFollowsTheStore) {
  MakeSiteDir();
  WriteFile(site("IF_backend_1"), Render(Site(1)));
  WriteFile(site("IF_backend_2"), Render(Site(2)));
  for (const char* other : {"BAK_IF_backend_9", "IF_backend_", ".tmp.IF_backend_3.x", "default"}) {
    WriteFile(site(other), "x");
  }
  nginx_.RefuseWhileSiteHas(site_dir_, "bad.example");
  auto listed = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(site_dir_)) {
      const std::string name = e.path().filename().string();
      n += name.size() > 11 && name.starts_with("IF_backend_");
    }
    return n;
  };
  EXPECT_EQ(store_.SiteFileCount(), 2u);

  CaptureStderr();
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"new site", [&] { EXPECT_TRUE(store_.generateConfigAndReload(Site(3)).ok()); }},
      {"refused new site", [&] { EXPECT_TRUE(store_.generateConfigAndReload(Site(4, "bad.example")).failed()); }},
      {"batch with a refused new site",
       [&] { store_.generateConfigsAndReload({Site(5), Site(6, "bad.example"), Site(1, "changed.example")}); }},
      {"deletion", [&] { EXPECT_TRUE(store_.deleteConfigAndReload({1, 5, 99}).ok()); }},
      {"full sync", [&] { EXPECT_TRUE(store_.generateFullConfigAndReload({Site(2), Site(7)}).ok()); }},
      {"full sync of nothing", [&] { EXPECT_TRUE(store_.generateFullConfigAndReload({}).ok()); }},
  };
  const size_t want[] = {3, 3, 4, 2, 2, 0};
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].second();
    EXPECT_EQ(listed(), want[i]) << steps[i].first;
    EXPECT_EQ(store_.SiteFileCount(), want[i]) << steps[i].first;
  }
  GetCapturedStderr();

  // Kept, not listed: a file that another hand puts there is not seen.
  WriteFile(site("IF_backend_8"), "8");
  EXPECT_EQ(store_.SiteFileCount(), 0u);
  // A fresh store lists the directory, or counts 0 while it cannot.
  EXPECT_EQ(SiteStore(site_dir_ + "/", nginx_.options()).SiteFileCount(), 1u);
  SiteStore missing(tmp_ / "missing/", nginx_.options());
  EXPECT_EQ(missing.SiteFileCount(), 0u);
  ASSERT_TRUE(missing.generateConfigAndReload(Site(1)).ok());
  EXPECT_EQ(missing.SiteFileCount(), 1u) << "listed again once the directory exists";
}

TEST_F(SiteStoreTest, StaleTemporaryFilesAreRemovedAtStart) {
  store_.RemoveStaleTemporaryFiles();  // no site directory: nothing to do
  MakeSiteDir();
  fs::create_directories(site("sub"));
  fs::create_directories(site(".tmp.IF_backend_8.dir"));
  for (const char* name : {".tmp.IF_backend_7.0123abcd", ".tmp.BAK_IF_backend_7.0123abcd", ".tmp.other",
                           "sub/.tmp.IF_backend_1.0123", "IF_backend_7", ".hidden"}) {
    WriteFile(site(name), "x");
  }
  store_.RemoveStaleTemporaryFiles();
  std::map<std::string, std::string> want = {{".tmp.other", "x"},   {"sub", "<dir>"},
                                             {"sub/.tmp.IF_backend_1.0123", "x"}, {"IF_backend_7", "x"},
                                             {".hidden", "x"},      {".tmp.IF_backend_8.dir", "<dir>"}};
  EXPECT_EQ(Snapshot(site_dir_), want);
}


// With nginx's master not running, whatever its pid file holds, nothing can
// be applied and no record is to blame: a burst, a single change, a full
// synchronisation and a deletion each fail with the reason, the disk is as
// it was, and nginx's test is not asked record by record.
TEST_F(ConfirmedStoreTest, NoMasterBlamesNoRecord) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), Render(Site(7)));
  WriteFile(site("IF_backend_9"), "stale");
  const auto before = Snapshot(site_dir_);
  const std::vector<std::pair<std::string, std::string>> pid_files = {
      {"missing", ""}, {"empty", "-"}, {"a dead pid", "4243\n"}};
  for (const auto& [name, text] : pid_files) {
    SCOPED_TRACE(name);
    nginx_.StopMaster();
    if (text != "") nginx_.SetPidFile(text == "-" ? "" : text);
    nginx_.ClearCalls();
    CaptureStderr();
    const std::vector<model::WebsiteConfig> burst = {Site(1, "a.example"), Site(2, "b.example"),
                                                     Site(7, "c.example")};
    for (const errors::Error& err : store_.generateConfigsAndReload(burst)) {
      EXPECT_EQ(err.kind(), errors::Kind::kNoMaster) << err.message();
    }
    EXPECT_EQ(store_.generateConfigAndReload(Site(3)).kind(), errors::Kind::kNoMaster);
    EXPECT_EQ(store_.generateFullConfigAndReload({Site(1), Site(2)}).kind(), errors::Kind::kNoMaster);
    EXPECT_EQ(store_.deleteConfigAndReload({7, 9}).kind(), errors::Kind::kNoMaster);
    EXPECT_EQ(Snapshot(site_dir_), before);
    // One test per batch: no search.
    EXPECT_THAT(nginx_.Calls(), ::testing::Each("-t"));
    EXPECT_EQ(nginx_.Calls().size(), 4u);
    EXPECT_THAT(LinesWith(GetCapturedStderr(), "[controller] [WARN]"), IsEmpty());
  }
  // nginx runs again: the next change is applied.
  nginx_.StartMaster();
  store_ = SiteStore(site_dir_ + "/", nginx_.options());
  EXPECT_TRUE(store_.generateConfigAndReload(Site(3)).ok());
  EXPECT_TRUE(Exists("IF_backend_3"));
}

// When the master alone judges a reload (its test only for the reason), a
// record it refuses is found with confirmed reloads: the others are applied.
TEST_F(ConfirmedStoreTest, OnRefusalLeavesOutOnlyWhatTheMasterRefuses) {
  ngcmd::Options options = nginx_.options();
  options.nginx_test = ngcmd::NginxTest::kOnRefusal;
  SiteStore store(site_dir_ + "/", options);
  MakeSiteDir();
  WriteFile(site("IF_backend_1"), Render(Site(1)));
  CaptureStderr();
  ASSERT_TRUE(store.generateFullConfigAndReload({Site(1), Busy(2), Site(3, "c.example")}).ok());
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(Snapshot(site_dir_), (std::map<std::string, std::string>{{"IF_backend_1", Render(Site(1))},
                                                                     {"IF_backend_3", Render(Site(3, "c.example"))}}));
  EXPECT_THAT(log, HasSubstr("[controller] [WARN] [" + kNotApplied + "]\n"));
}

// The order in which a batch reaches the disk: its journal is durable
// before the first site file or backup changes, and its removal is durable
// before the answer.
std::vector<std::pair<utils::DiskOp, std::string>>* recorded_ops = nullptr;
int kill_at_op = -1;
int ops_seen = 0;
constexpr int kKilled = 42;
constexpr int kFinished = 43;

void OnDiskOp(utils::DiskOp op, std::string_view name) {
  if (ops_seen++ == kill_at_op) ::_exit(kKilled);
  if (recorded_ops != nullptr) recorded_ops->emplace_back(op, std::string(name));
}

class DiskOpRecorder {
 public:
  DiskOpRecorder() {
    recorded_ops = &ops_;
    ops_seen = 0;
    utils::SetDiskOpHook(OnDiskOp);
  }
  ~DiskOpRecorder() {
    utils::SetDiskOpHook(nullptr);
    recorded_ops = nullptr;
  }
  const std::vector<std::pair<utils::DiskOp, std::string>>& ops() const { return ops_; }

 private:
  std::vector<std::pair<utils::DiskOp, std::string>> ops_;
};

bool IsJournalTemp(const std::string& name) { return name.starts_with(std::string(kJournalName) + "."); }

TEST_F(SiteStoreTest, JournalIsDurableBeforeTheFirstChangeAndGoneBeforeTheAnswer) {
  using utils::DiskOp;
  MakeSiteDir();
  WriteFile(site("IF_backend_1"), "old 1");
  WriteFile(site("IF_backend_5"), "stale");
  DiskOpRecorder recorder;
  ASSERT_TRUE(store_.generateFullConfigAndReload({Site(1), Site(2)}).ok());
  const auto& ops = recorder.ops();
  ASSERT_GE(ops.size(), 6u);
  // The journal: written, synced, renamed into place, the directory synced.
  EXPECT_EQ(ops[0].first, DiskOp::kWrite);
  EXPECT_TRUE(IsJournalTemp(ops[0].second)) << ops[0].second;
  EXPECT_EQ(ops[1], std::make_pair(DiskOp::kSync, ops[0].second));
  EXPECT_EQ(ops[2], std::make_pair(DiskOp::kRename, std::string(kJournalName)));
  size_t first_change = 3;
  while (first_change < ops.size() && ops[first_change].first == DiskOp::kSync) ++first_change;
  ASSERT_GT(first_change, 3u) << "the directory is synced before anything else changes";
  EXPECT_EQ(ops[3].second, ".");
  for (size_t i = first_change; i < ops.size(); ++i) {
    if (ops[i].second == kJournalName || IsJournalTemp(ops[i].second)) continue;
    EXPECT_THAT(ops[i].second, ::testing::AnyOf(StartsWith("IF_backend_"), StartsWith("BAK_IF_backend_"),
                                                StartsWith(".tmp.IF_backend_"), ::testing::Eq(".")));
  }
  // The end: the commit mark, the backups removed, then the journal, each
  // made durable.
  const size_t n = ops.size();
  EXPECT_EQ(ops[n - 2], std::make_pair(DiskOp::kRemove, std::string(kJournalName)));
  EXPECT_EQ(ops[n - 1], std::make_pair(DiskOp::kSync, std::string(".")));
  const auto commit = std::find(ops.begin() + 3, ops.end(), std::make_pair(DiskOp::kRename, std::string(kJournalName)));
  ASSERT_NE(commit, ops.end()) << "the commit mark";
  EXPECT_EQ(std::count(commit, ops.end(), std::make_pair(DiskOp::kRemove, std::string("BAK_IF_backend_1"))), 1);
}

// A batch killed at every step that changes the disk (each write, sync,
// rename, link and removal, the commit mark right after nginx's reload
// included) and a new store started on the same directory: the directory
// then holds exactly the last committed state, byte for byte, with no
// journal, backup or temporary file, and nginx was reloaded whenever
// something was put back. TSan does not follow the fork: named as a death
// test.
class StoreCrashDeathTest : public SiteStoreTest {
 protected:
  struct Scenario {
    std::string name;
    std::map<std::string, std::string> files;  // the site directory before
    std::function<void(SiteStore&)> run;
  };

  void SetFiles(const std::map<std::string, std::string>& files) {
    fs::remove_all(site_dir_);
    MakeSiteDir();
    for (const auto& [name, text] : files) WriteFile(site(name), text);
  }

  // Runs the scenario in a child killed before its op number `kill_at`
  // (never when -1); the child's exit code.
  int RunChild(const Scenario& scenario, int kill_at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      kill_at_op = kill_at;
      ops_seen = 0;
      recorded_ops = nullptr;
      utils::SetDiskOpHook(OnDiskOp);
      SiteStore store(site_dir_ + "/", nginx_.options());
      scenario.run(store);
      ::_exit(kFinished);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Check(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    // The run without a crash: what it commits, and where its commit point is.
    SetFiles(scenario.files);
    std::map<std::string, std::string> after;
    std::optional<size_t> commit;
    size_t total = 0;
    {
      DiskOpRecorder recorder;
      SiteStore store(site_dir_ + "/", nginx_.options());
      CaptureStderr();
      scenario.run(store);
      GetCapturedStderr();
      after = Snapshot(site_dir_);
      size_t renames = 0;
      for (size_t i = 0; i < recorder.ops().size(); ++i) {
        if (recorder.ops()[i] == std::make_pair(utils::DiskOp::kRename, std::string(kJournalName)) && ++renames == 2) {
          commit = i;
        }
      }
      total = recorder.ops().size();
    }
    ASSERT_GT(total, 0u);
    for (int k = 0; k <= static_cast<int>(total); ++k) {
      SCOPED_TRACE("killed before disk op " + std::to_string(k));
      SetFiles(scenario.files);
      const int code = RunChild(scenario, k);
      if (static_cast<size_t>(k) == total) {
        EXPECT_EQ(code, kFinished);
        break;
      }
      ASSERT_EQ(code, kKilled);
      nginx_.ClearCalls();
      SiteStore restarted(site_dir_ + "/", nginx_.options());
      CaptureStderr();
      restarted.RemoveStaleTemporaryFiles();
      restarted.RecoverInterruptedChange();
      const std::string log = GetCapturedStderr();
      const bool committed = commit && static_cast<size_t>(k) > *commit;
      std::map<std::string, std::string> want = scenario.files;
      if (committed) want = after;
      EXPECT_EQ(Snapshot(site_dir_), want);
      if (log.find("Rolled back an interrupted change") != std::string::npos) {
        EXPECT_EQ(nginx_.Calls(), kTestAndReload) << "nginx runs what was put back";
      } else {
        EXPECT_THAT(nginx_.Calls(), IsEmpty());
      }
      // Only a temporary journal left by the kill is worth an ERROR.
      for (const std::string& line : LinesWith(log, "[ERROR]")) {
        EXPECT_THAT(line, HasSubstr("[ERROR] Removed the temporary journal"));
      }
    }
  }
};

TEST_F(StoreCrashDeathTest, EveryStepOfEveryBatchKind) {
  nginx_.RefuseWhileSiteHas(site_dir_, "refused.example.com");
  const std::vector<Scenario> scenarios = {
      {"a single change", {{"IF_backend_7", "old 7"}},
       [](SiteStore& store) { store.generateConfigAndReload(Site(7)).IgnoreError(); }},
      {"a burst with a refused record", {{"IF_backend_1", "old 1"}, {"IF_backend_2", "old 2"}},
       [](SiteStore& store) {
         store.generateConfigsAndReload({Site(1, "a.example"), Site(2, "refused.example.com"), Site(3, "c.example")});
       }},
      {"a full sync with removals", {{"IF_backend_1", "old 1"}, {"IF_backend_5", "stale 5"}, {"IF_backend_6", "6"}},
       [](SiteStore& store) { store.generateFullConfigAndReload({Site(1), Site(2, "b.example")}).IgnoreError(); }},
      {"a deletion", {{"IF_backend_1", "1"}, {"IF_backend_2", "2"}},
       [](SiteStore& store) { store.deleteConfigAndReload({1, 3}).IgnoreError(); }},
  };
  for (const Scenario& scenario : scenarios) Check(scenario);
}

// What start-up makes of a journal it cannot trust, and of a backup no
// journal names.
TEST_F(SiteStoreTest, TornJournalPutsEveryBackupBackAndOrphanBackupsStay) {
  MakeSiteDir();
  // A torn journal: its first file, then nothing.
  WriteFile(site(std::string(kJournalName)), "siteagentd journal 1\nopen\nfile IF_backend_3 0\n");
  WriteFile(site("IF_backend_1"), "new 1");
  WriteFile(site("BAK_IF_backend_1"), "old 1");
  WriteFile(site("IF_backend_3"), "new 3");
  WriteFile(site(std::string(kJournalName) + ".0123456789abcdef"), "siteagentd journal 1\n");
  CaptureStderr();
  store_.RecoverInterruptedChange();
  std::string log = GetCapturedStderr();
  EXPECT_EQ(Snapshot(site_dir_), (std::map<std::string, std::string>{{"IF_backend_1", "old 1"}}));
  EXPECT_EQ(LinesWith(log, "[controller] [ERROR]").size(), 2u) << log;
  EXPECT_THAT(log, HasSubstr("[controller] [WARN] Rolled back an interrupted change; sites put back: 3 1\n"));

  // No journal: a backup may be the only copy of its site.
  WriteFile(site("BAK_IF_backend_4"), "only copy");
  nginx_.ClearCalls();
  CaptureStderr();
  store_.RecoverInterruptedChange();
  log = GetCapturedStderr();
  EXPECT_EQ(ReadFile(site("BAK_IF_backend_4")), "only copy");
  EXPECT_THAT(log, HasSubstr("[controller] [WARN] Left the backup " + site("BAK_IF_backend_4") + " alone"));
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
}

// A batch whose files cannot be put back keeps its journal: every later
// batch first rolls it back, and fails with its error while it cannot.
TEST_F(SiteStoreTest, FailedRollbackIsRetriedBeforeEachBatch) {
  MakeSiteDir();
  WriteFile(site("IF_backend_7"), "old 7");
  // A change of site 7 interrupted with its backup made; a directory where
  // its file was stops the backup from being renamed back.
  {
    Journal journal;
    journal.files = {{"IF_backend_7", true}};
    utils::Directory dir;
    ASSERT_TRUE(utils::Directory::Open(site_dir_, &dir).ok());
    ASSERT_TRUE(WriteJournal(dir, journal).ok());
    ASSERT_TRUE(dir.Link("IF_backend_7", "BAK_IF_backend_7").ok());
  }
  fs::remove(site("IF_backend_7"));
  fs::create_directories(site("IF_backend_7/sub"));
  CaptureStderr();
  store_.RecoverInterruptedChange();  // fails: keeps the journal
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[controller] [ERROR] Failed to roll back an interrupted change: " +
                                             site("IF_backend_7") + " is dir"));
  EXPECT_EQ(store_.generateConfigAndReload(Site(8)).message(), site("IF_backend_7") + " is dir");
  EXPECT_FALSE(Exists("IF_backend_8"));
  EXPECT_TRUE(Exists(std::string(kJournalName)));
  fs::remove_all(site("IF_backend_7"));
  EXPECT_TRUE(store_.generateConfigAndReload(Site(8)).ok());
  EXPECT_EQ(ReadFile(site("IF_backend_7")), "old 7");
  EXPECT_FALSE(Exists(std::string(kJournalName)));
  EXPECT_FALSE(Exists("BAK_IF_backend_7"));
}


// A site file that another user may change (owned by another user, or
// writable by group or others) is never kept: its text is written again
// into a file of the daemon's own (nginx is not run when the text is the
// record's), it is never backed up, so a refused change never puts it back,
// and at start every such file is replaced by the daemon's own copy.
TEST_F(SiteStoreTest, UntrustedSiteFilesAreReplacedNeverRestored) {
  const bool root = ::geteuid() == 0;
  auto plant = [&](const std::string& name, const std::string& text) {
    WriteFile(site(name), text);
    ::chmod(site(name).c_str(), 0664);
    if (root) {
      ASSERT_EQ(::chown(site(name).c_str(), 65534, 65534), 0);
    }
  };
  auto trusted = [&](const std::string& name) {
    struct stat st {};
    return ::lstat(site(name).c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0644;
  };
  MakeSiteDir();
  // The record's own text: written again, no nginx.
  plant("IF_backend_1", Render(Site(1)));
  CaptureStderr();
  EXPECT_TRUE(store_.generateConfigAndReload(Site(1)).ok());
  std::string log = GetCapturedStderr();
  EXPECT_TRUE(trusted("IF_backend_1"));
  EXPECT_EQ(ReadFile(site("IF_backend_1")), Render(Site(1)));
  EXPECT_THAT(nginx_.Calls(), IsEmpty());
  EXPECT_THAT(log, HasSubstr(fmt::format("[controller] [ERROR] Replaced {}, owned by uid {} with mode 0664, with a new "
                                         "file owned by uid {} that only its owner can write",
                                         site("IF_backend_1"), root ? 65534 : ::geteuid(), ::geteuid())));

  // A change nginx refuses: the other user's file is not put back.
  plant("IF_backend_2", "include /etc/nginx/evil.conf;\n");
  nginx_.SetTest("nginx: [emerg] bad\n", 1);
  EXPECT_FALSE(store_.generateConfigAndReload(Site(2)).ok());
  EXPECT_FALSE(Exists("IF_backend_2"));
  EXPECT_FALSE(Exists("BAK_IF_backend_2"));

  // At start: a copy of the daemon's own, the same text.
  plant("IF_backend_3", "upstream x {}\n");
  CaptureStderr();
  store_.ReplaceUntrustedSiteFiles();
  log = GetCapturedStderr();
  EXPECT_TRUE(trusted("IF_backend_3"));
  EXPECT_EQ(ReadFile(site("IF_backend_3")), "upstream x {}\n");
  EXPECT_THAT(log, HasSubstr("[controller] [ERROR] Replaced " + site("IF_backend_3")));
  EXPECT_EQ(LinesWith(log, "[ERROR]").size(), 1u) << "the trusted file is left alone";
}

}  // namespace
}  // namespace siteagent::controller
