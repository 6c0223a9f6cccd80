#include "app/loop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>
#include <vector>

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
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::regex want(stamp + R"(\[main\] \[ERROR\] \[Error occurred when handling controller:  dial failed\]\n)" +
                        stamp + R"(\[main\] \[INFO\] reconnecting in 1ms\n)" +  //
                        stamp + R"(\[main\] \[INFO\] reconnecting in 1ms\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

// Twenty rounds with the daemon's random pauses, waited out by the test
// instead of the clock: each pause lies in 4-6 s, is logged with its value,
// and together they spread over the range.
TEST(RunLoopTest, RandomPausesSpreadAndAreLogged) {
  utils::CancelToken token;
  std::vector<std::chrono::milliseconds> waited;
  int calls = 0;
  CaptureStderr();
  runLoop([&] { return ++calls, errors::New("connection refused"); }, &token,
          Pauses{RandomPause(), [&](std::chrono::milliseconds pause) {
                   waited.push_back(pause);
                   if (waited.size() == 20) token.Cancel();
                 }});
  const std::string out = GetCapturedStderr();
  ASSERT_EQ(waited.size(), 20u);
  EXPECT_EQ(calls, 20);
  size_t at = 0;
  for (auto pause : waited) {
    EXPECT_GE(pause, 4000ms);
    EXPECT_LE(pause, 6000ms);
    const std::string line = "[main] [INFO] reconnecting in " + PauseText(pause) + "\n";
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << out;
    ++at;
  }
  const auto [low, high] = std::minmax_element(waited.begin(), waited.end());
  EXPECT_GE(*high - *low, 500ms) << "20 uniform draws over 2 s stay within 0.5 s with odds below 1e-10";
  EXPECT_GT(std::set(waited.begin(), waited.end()).size(), 10u);
}

TEST(RandomPauseTest, SeedsDifferBetweenGenerators) {
  RandomPause a, b;
  std::vector<std::chrono::milliseconds> seq_a, seq_b;
  for (int i = 0; i < 20; ++i) {
    seq_a.push_back(a());
    seq_b.push_back(b());
  }
  EXPECT_NE(seq_a, seq_b);
  RandomPause c(42), d(42);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c(), d()) << "a given seed repeats its sequence";
}

TEST(RandomPauseTest, PauseText) {
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {5000ms, "5s"}, {4700ms, "4.7s"}, {4749ms, "4.7s"}, {4750ms, "4.8s"}, {5960ms, "6s"},
      {4000ms, "4s"}, {6000ms, "6s"},   {100ms, "100ms"}, {1ms, "1ms"},     {1000ms, "1s"},
  };
  for (const auto& [pause, want] : cases) EXPECT_EQ(PauseText(pause), want) << pause.count();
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
