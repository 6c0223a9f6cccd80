// A real node under faults: a full or read-only site directory, a standard
// error whose reader goes away, nginx missing or hanging, and a management
// server that restarts again and again. Each fault is made inside the test's
// private mount namespace.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"
#include "utils/fd.h"

namespace siteagent::e2e {
namespace {

namespace fs = std::filesystem;
using E2EFaults = NodeTest;

// The directory the agent writes site files into; two tests mount over it, and the checks read
// IF_backend_<id> files from it.
constexpr char kSiteDir[] = "/etc/nginx/sites-enabled";
// Goes after the wrapper directory in the hanging-nginx test, so the script's sh, rm and sleep
// still resolve while its own nginx is found first.
constexpr char kSystemPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";
// Reconnects after 100 ms instead of 5 s (a test-only seam of the daemon).
const std::string kShortPause = "SITEAGENT_TEST_RECONNECT_PAUSE_MS=100";

// Options with only the short reconnect pause set; tests that restart or delay the management
// server use it so the agent dials again quickly.
Node::AgentOptions ShortPause() {
  Node::AgentOptions options;
  options.env = {kShortPause};
  return options;
}

// A mount in the test's namespace, undone when the test ends (before the
// node goes).
class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
              const char* data)
      : target_(target) {
    // errno is turned into text at once, before any later call can overwrite it; when the mount
    // fails, ok() is false and the destructor leaves the target alone.
    ok_ = ::mount(source.c_str(), target.c_str(), type, flags, data) == 0;
    if (!ok_) why_ = std::strerror(errno);
  }
  ~ScopedMount() {
    // MNT_DETACH unmounts lazily, so this succeeds even while the agent still has files open under
    // the target.
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  std::string target_;
  bool ok_ = false;
  std::string why_;
};

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so the comparisons with vector literals do not depend on the order the directory lists
  // its entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// Fills the file system of `path` with that file: no room for a new site
// file (a backup is a second link to the old file and needs none).
bool Fill(const std::string& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  const std::string page(4096, 'f');
  off_t written = 0;
  // Writes 4 KiB pages until ENOSPC; EINTR retries, and any other failure returns false.
  for (;;) {
    ssize_t n = ::write(fd.get(), page.data(), page.size());
    if (n > 0) written += n;
    if (n < 0 && errno == ENOSPC) break;
    if (n <= 0 && errno != EINTR) return false;
  }
  // True only if the filler took some space; on the 64 KiB tmpfs it takes whatever the first site
  // file left.
  return written > 0;
}

// One site is written on a 64 KiB tmpfs, the filler takes the rest, and an update to another host
// must fail with ENOSPC while leaving the old file, no extra entry, and the old site still served.
TEST_F(E2EFaults, UpdateThatDoesNotFitLeavesTheOldSiteAndNoBackup) {
  ScopedMount tmpfs("tmpfs", kSiteDir, "tmpfs", 0, "size=64k,mode=0755");
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.why();
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const auto v1 = Website(1, {"one.test"}, {std::to_string(port)}, backend);
  const auto v2 = Website(1, {"two.test"}, {std::to_string(port)}, backend);
  const int mgt = node_.StartMgt({Event("website", v1)});
  node_.StartAgent(mgt, ShortPause());
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0]["err"], false) << answers[0];

  const std::string filler = std::string(kSiteDir) + "/filler";
  ASSERT_TRUE(Fill(filler));
  // A new script on the port the agent already dials; ShortPause makes it reconnect within about
  // 100 ms.
  node_.StartMgt({Event("website", v2)}, mgt);
  answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], true);
  EXPECT_NE(answers[0]["msg"].get<std::string>().find("no space left on device"), std::string::npos) << answers[0];
  EXPECT_EQ(testing::ReadFile(std::string(kSiteDir) + "/IF_backend_1"), RenderSite(v1));
  // Exactly these two entries: neither a half-written new file nor a backup was left behind.
  EXPECT_EQ(Entries(kSiteDir), (std::vector<std::string>{"IF_backend_1", "filler"}));
  EXPECT_TRUE(node_.WaitServed(port, "one.test", "HB-CE-SUID: 1\n"));

  // With room again the same update goes through.
  fs::remove(filler);
  node_.StartMgt({Event("website", v2)}, mgt);
  answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false) << answers[0];
  EXPECT_EQ(testing::ReadFile(std::string(kSiteDir) + "/IF_backend_1"), RenderSite(v2));
  EXPECT_EQ(Entries(kSiteDir), (std::vector<std::string>{"IF_backend_1"}));
  EXPECT_TRUE(node_.WaitServed(port, "two.test", "HB-CE-SUID: 1\n"));
}

TEST_F(E2EFaults, KeepsAnsweringWhenTheLogReaderGoesAway) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  utils::UniqueFd reader(fds[0]);
  utils::UniqueFd writer(fds[1]);
  const int mgt_port = FreePort();  // nobody listens yet: the agent logs its attempts
  Node::AgentOptions options = ShortPause();
  // The agent's standard error goes to the pipe's write end through its /proc/self/fd path.
  options.stderr_path = fmt::format("/proc/self/fd/{}", writer.get());
  node_.StartAgent(mgt_port, options);
  // Drops the test's copy of the write end, so only the agent writes to the pipe.
  writer.reset();

  std::string seen;
  // Each try polls for 50 ms and collects whatever arrived, until a failed subscribe shows the
  // agent is logging into the pipe.
  ASSERT_TRUE(WaitFor(
      [&] {
        pollfd p{reader.get(), POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 50) == 1) {
          ssize_t n = ::read(reader.get(), buf, sizeof buf);
          if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find("Subscribe failed") != std::string::npos;
      },
      10s))
      << seen;
  reader.reset();  // the next log line goes to a pipe without a reader

  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  // The ping and the website event are served on the port the agent has been failing to reach, so
  // its next log line meets the closed pipe.
  node_.StartMgt({{{"type", "ping"}}, Event("website", Website(3, {"one.test"}, {std::to_string(port)}, backend))},
                 mgt_port);
  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["type"], "pong");
  EXPECT_EQ(answers[1]["err"], false) << answers[1];
  // The agent has to survive writing to a pipe with no reader, not just answer before it dies.
  EXPECT_TRUE(node_.agent()->running());
  EXPECT_TRUE(node_.WaitServed(port, "one.test", "HB-CE-SUID: 3\n"));
}

TEST_F(E2EFaults, ReadOnlySiteDirectoryIsAnsweredWithTheError) {
  // A read-only bind takes two steps: a bind of the directory onto itself, then the remount below;
  // the unmount at the end undoes both.
  ScopedMount bind(kSiteDir, kSiteDir, nullptr, MS_BIND, nullptr);
  ASSERT_TRUE(bind.ok()) << bind.why();
  ASSERT_EQ(::mount(nullptr, kSiteDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const int mgt = node_.StartMgt({Event("website", Website(1, {"one.test"}, {"80"}, 1)), {{"type", "ping"}}});
  node_.StartAgent(mgt);
  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["err"], true);
  EXPECT_NE(answers[0]["msg"].get<std::string>().find("read-only file system"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1]["type"], "pong");
  // The failed write left nothing in the directory.
  EXPECT_TRUE(Entries(kSiteDir).empty());
  // Only the agent's look at nginx's built-in paths at its start.
  EXPECT_EQ(node_.NginxCalls(), std::vector<std::string>{"-V"});
}

TEST_F(E2EFaults, NginxMissingFromPathIsAnsweredAndNothingIsLeft) {
  const std::string empty_bin = node_.work() + "/empty-bin";
  fs::create_directories(empty_bin);
  const int mgt = node_.StartMgt({Event("website", Website(1, {"one.test"}, {"80"}, 1)), {{"type", "ping"}}});
  Node::AgentOptions options;
  // PATH names only an empty directory, so starting nginx fails, and the answer holds the exec
  // error after a leading ": ".
  options.path = empty_bin;
  node_.StartAgent(mgt, options);
  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["err"], true);
  EXPECT_EQ(answers[0]["msg"], ": exec: \"nginx\": executable file not found in $PATH");
  EXPECT_EQ(answers[1]["type"], "pong");
  EXPECT_TRUE(node_.SiteDirEntries().empty());
}

TEST_F(E2EFaults, HangingNginxIsBoundedAndTheNextEventIsFine) {
  // nginx -t hangs once (while the marker is there), then behaves.
  const std::string bin = node_.work() + "/hang-bin";
  fs::create_directories(bin);
  // The wrapper hangs only on -t while the marker exists and deletes the marker first, so only the
  // first check hangs; every other call goes to the real nginx.
  testing::WriteFile(bin + "/nginx",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = -t ] && [ -e /etc/nginx/hang-once ]; then\n"
                     "  rm -f /etc/nginx/hang-once\n"
                     "  exec sleep 600\n"
                     "fi\n"
                     "exec /etc/nginx/bin/nginx \"$@\"\n");
  ::chmod((bin + "/nginx").c_str(), 0755);
  testing::WriteFile("/etc/nginx/hang-once", "");

  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const auto site = Website(4, {"one.test"}, {std::to_string(port)}, backend);
  // wait_answers holds the second event back until the first is answered, which happens only after
  // the time-out.
  const int mgt = node_.StartMgt({Event("website", site), {{"wait_answers", 1}}, Event("website", site)});
  const auto started = Clock::now();
  Node::AgentOptions options;
  // The 2 s limit cuts off the sleep 600; the 15 s ceiling below shows the hang was bounded and
  // not waited out.
  options.config_lines = "nginx_timeout: 2\n";
  options.path = bin + ":" + kSystemPath;
  node_.StartAgent(mgt, options);
  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_EQ(answers[0]["err"], true);
  EXPECT_EQ(answers[0]["msg"], ": nginx -t timed out after 2s");
  EXPECT_EQ(answers[1]["err"], false) << answers[1];
  EXPECT_TRUE(node_.WaitServed(port, "one.test", "HB-CE-SUID: 4\n"));
}

struct Usage {
  size_t fds = 0;
  long rss_kb = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::error_code ec;
  // The error_code form stops iterating quietly, leaving fds at zero, if the process or its fd
  // directory is gone, instead of throwing.
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++u.fds;
  }
  const std::string status = testing::ReadFile(fmt::format("/proc/{}/status", pid));
  // Skips the six characters of "VmRSS:"; atol passes over the spaces and reads the kB figure, and
  // a missing field leaves zero.
  if (size_t at = status.find("VmRSS:"); at != std::string::npos) u.rss_kb = std::atol(status.c_str() + at + 6);
  return u;
}

// The server is started and stopped 100 times on one port; after each start the agent must
// reconnect and answer a ping within 20 s.
TEST_F(E2EFaults, HundredManagementServerRestarts) {
  const int mgt = FreePort();
  node_.StartAgent(mgt, ShortPause());
  Usage warm;
  for (int run = 1; run <= 100; ++run) {
    node_.StartMgt({{{"type", "ping"}}}, mgt);
    ASSERT_EQ(node_.WaitAnswers(1, 20s).size(), 1u) << "no reconnection for restart " << run;
    node_.StopMgt();
    // The baseline is taken after 10 runs so one-time start-up allocations are not counted as
    // growth.
    if (run == 10) warm = UsageOf(node_.agent()->pid());
  }
  const Usage after = UsageOf(node_.agent()->pid());
  std::cout << fmt::format("agent after 10 restarts: {} fds, {} kB RSS; after 100: {} fds, {} kB RSS\n", warm.fds,
                           warm.rss_kb, after.fds, after.rss_kb);
  // RecordProperty puts the figures into the test report as well as the printed line.
  RecordProperty("fds_after_10", static_cast<int>(warm.fds));
  RecordProperty("fds_after_100", static_cast<int>(after.fds));
  RecordProperty("rss_kb_after_10", static_cast<int>(warm.rss_kb));
  RecordProperty("rss_kb_after_100", static_cast<int>(after.rss_kb));
  EXPECT_TRUE(node_.agent()->running());
  // A connection attempt under way holds a few descriptors of its own (its
  // socket, the transport's wake-up fds); a leak of one per restart would
  // show about ninety more.
  EXPECT_LE(after.fds, warm.fds + 8);
  // Memory may grow by less than 8 × 1024 kB, that is 8 MiB, over the last ninety restarts.
  EXPECT_LT(after.rss_kb, warm.rss_kb + 8 * 1024);
}

}  // namespace
}  // namespace siteagent::e2e
