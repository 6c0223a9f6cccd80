/*
 * Tests the sdnotify wrappers in two ways: StatusLine's flattening and cutting on fixed cases, and
 * the exact datagrams each sender produces, read back through a fake notify socket.
 * FakeNotifySocket binds a Unix datagram socket in a temporary directory and points NOTIFY_SOCKET
 * at it for its lifetime, so the senders must run while one exists.
 */
#include "lib/sdnotify/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "utils/fd.h"

namespace siteagent::sdnotify {
namespace {

TEST(SdnotifyTest, StatusLineIsOneShortLine) {
  // In the cut cases, 300 x's become 197 x's plus "..." (200 bytes in all). The UTF-8 case has 196
  // x's, then the two-byte character, then 10 y's; a cut at 197 would land inside the character,
  // so it backs off to 196 and gives 199 bytes.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"connected to 10.0.0.5:9002", "connected to 10.0.0.5:9002"},
      {"reconnecting in 5s: nginx: [emerg] x\nnginx: test failed\n", "reconnecting in 5s: nginx: [emerg] x nginx: test failed"},
      {"a\t\t b\r\n", "a b"},
      {std::string(300, 'x'), std::string(197, 'x') + "..."},
      // A cut never splits a UTF-8 character (\xc3\xa9 is one).
      {std::string(196, 'x') + "\xc3\xa9" + std::string(10, 'y'), std::string(196, 'x') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.text), c.want) << c.text;
}

// A fake service manager: a Unix datagram socket named by NOTIFY_SOCKET.
class FakeNotifySocket {
 public:
  FakeNotifySocket() {
    path_ = dir_ / "notify";
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // ok_ covers only socket creation and bind; the timeout and the environment variable are set
    // either way, so tests check ok() before sending.
    ok_ = fd_.get() >= 0 && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The 5 s receive timeout keeps Next from blocking forever when an expected datagram never
    // arrives.
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~FakeNotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }

  bool ok() const { return ok_; }
  // The next datagram, or "" after 5 s.
  std::string Next() {
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  utils::UniqueFd fd_;
  bool ok_ = false;
};

TEST(SdnotifyTest, MessagesReachTheServiceManager) {
  FakeNotifySocket manager;
  ASSERT_TRUE(manager.ok());
  Ready("connecting to 127.0.0.1:9002");
  Status("applying fullWebsite (812 sites)");
  Status("reconnecting in 5s: rpc error:\ncode = Unavailable");
  ExtendTimeout(std::chrono::seconds(90), "rolling back an interrupted change");
  Stopping("stopping");
  // All five messages are sent before any is read: the datagram socket queues them, and they come
  // back in send order. 90 s appears as 90000000 microseconds, and the line feed in the third
  // status becomes a blank.
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=connecting to 127.0.0.1:9002");
  EXPECT_EQ(manager.Next(), "STATUS=applying fullWebsite (812 sites)");
  EXPECT_EQ(manager.Next(), "STATUS=reconnecting in 5s: rpc error: code = Unavailable");
  EXPECT_EQ(manager.Next(), "EXTEND_TIMEOUT_USEC=90000000\nSTATUS=rolling back an interrupted change");
  EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=stopping");
}

}  // namespace
}  // namespace siteagent::sdnotify
