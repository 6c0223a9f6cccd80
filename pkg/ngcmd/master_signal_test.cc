#include "pkg/ngcmd/master_signal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace siteagent::ngcmd {
namespace {

using namespace std::chrono_literals;

const std::string kWorker = "nginx: worker process";
const std::string kCache = "nginx: cache manager process";

// The process of the pid file is signalled only when it is nginx's master.
TEST(MasterIdentityTest, NotMasterBecause) {
  using std::chrono::system_clock;
  const system_clock::time_point written = system_clock::now();
  const ProcessInfo master{0, "nginx: master process /usr/sbin/nginx", written - 5s};
  const std::vector<Process> workers{{10, kWorker}, {12, kCache}};
  const struct {
    const char* name;
    ProcessInfo info;
    std::vector<Process> children;
    std::string why;  // empty: the master
  } cases[] = {
      {"root master", master, workers, ""},
      {"started after the pid file (a stepped clock looks the same)", {0, master.title, written + 1s}, workers,
       ""},
      {"not root", {33, master.title, master.started}, workers, "it runs as user 33, not root"},
      {"another program", {0, "/bin/sleep 1000", master.started}, workers, "its title is \"/bin/sleep 1000\""},
      {"a worker", {0, kWorker, master.started}, {}, "its title is \"nginx: worker process\""},
      {"no workers", master, {{12, kCache}}, "it has no worker processes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotMasterBecause(c.info, c.children), c.why) << c.name;
  }
  EXPECT_FALSE(StartedAfterPidFile(master, written));
  EXPECT_FALSE(StartedAfterPidFile({0, master.title, written + 5ms}, written));  // the same clock tick
  EXPECT_TRUE(StartedAfterPidFile({0, master.title, written + 1s}, written));
}

// The handle holds the process: a pid that names no process cannot be
// opened, and the error says that nothing can be signalled.
TEST(MasterIdentityTest, PidfdOfThisProcess) {
  auto self = OpenPidfd(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_TRUE((*self)->Signal(0).ok());
  auto none = OpenPidfd(999999999);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), errors::Kind::kNoMaster);
}

}  // namespace
}  // namespace siteagent::ngcmd
