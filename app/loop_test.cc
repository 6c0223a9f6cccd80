#include "app/loop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "lib/log/log.h"

namespace siteagent::app {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(RunLoopTest, CancelledTokenStopsBeforeFirstAttempt) {
  utils::CancelToken token;
  token.Cancel();
  int calls = 0;
  runLoop([&] { return ++calls, errors::Error(); }, &token, 1h);
  EXPECT_EQ(calls, 0);
}

TEST(RunLoopTest, LogsOnlyFailedConnections) {
  utils::CancelToken token;
  int calls = 0;
  CaptureStderr();
  runLoop(
      [&]() -> errors::Error {
        switch (++calls) {
          case 1: return errors::New("dial failed");
          case 2: return {};  // a clean end logs nothing
          default: token.Cancel(); return {};
        }
      },
      &token, 1ms);
  const std::string out = GetCapturedStderr();
  EXPECT_EQ(calls, 3);
  const std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[main\] \[ERROR\] )"
                        R"(\[Error occurred when handling controller:  dial failed\]\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(SignalWatcherTest, StopsOnSignalToItsThread) {
  sigset_t old;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &old), 0);
  ASSERT_TRUE(BlockShutdownSignals().ok());
  utils::CancelToken token;
  auto watcher = std::make_unique<SignalWatcher>(&token);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  EXPECT_FALSE(token.WaitFor(10ms));
  watcher.reset();  // sends SIGTERM to the watcher's own thread
  EXPECT_TRUE(token.Cancelled());
}

// The whole shutdown path in a child process: a SIGTERM sent to the process
// during the pause ends the loop at once.
TEST(SignalWatcherDeathTest, SigtermDuringPauseEndsLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    ::alarm(30);  // a loop that does not wake dies of SIGALRM instead
    if (BlockShutdownSignals().failed()) std::_Exit(4);
    utils::CancelToken token;
    SignalWatcher watcher(&token);
    int calls = 0;
    runLoop(
        [&]() -> errors::Error {
          if (++calls > 1) std::_Exit(3);
          std::thread([] {
            std::this_thread::sleep_for(50ms);
            ::kill(::getpid(), SIGTERM);
          }).detach();
          return errors::New("stream closed");
        },
        &token, 1h);
    std::_Exit(watcher.signal() == SIGTERM ? 0 : 5);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "Error occurred when handling controller:  stream closed");
}

// With SIGPIPE ignored, a log line to a standard error whose reader went
// away fails quietly and the process goes on.
TEST(IgnoreSigpipeDeathTest, LogLineToAVanishedReaderIsDropped) {
  auto child = [] {
    if (IgnoreSigpipe().failed()) std::_Exit(4);
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(5);
    ::close(fds[0]);  // the reader goes away
    ::dup2(fds[1], STDERR_FILENO);
    log::GetLogger("main")->Infof("nobody reads this");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace siteagent::app
