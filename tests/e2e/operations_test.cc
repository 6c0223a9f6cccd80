// A real node run the way operators run it: Prometheus metrics at
// metrics_addr, readiness and status for systemd through NOTIFY_SOCKET.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"
#include "tests/support/exposition.h"
#include "utils/fd.h"

namespace siteagent::e2e {
namespace {

using E2EOperations = NodeTest;

using testing::SeriesValue;

// An unanswered scrape gives status 0 and an empty body, so the callers poll it inside WaitFor
// rather than trusting one try.
std::string Scrape(int port) { return HttpGet(port, "/metrics", "localhost", {}, 3s).body; }

// promtool's strict check of an exposition; "" when it passes or when
// promtool is not installed (Debian's prometheus package brings it).
std::string PromtoolProblems(const std::string& text, const std::string& work) {
  // Without promtool the check passes, so the test does not depend on the prometheus package being
  // installed.
  if (::access("/usr/bin/promtool", X_OK) != 0) return "";
  const std::string path = work + "/scrape.txt";
  testing::WriteFile(path, text);
  std::string out;
  // The exposition goes through a file in the work directory; 2>&1 puts promtool's complaints into
  // `out`, which becomes the returned problem text.
  if (testing::RunShell(fmt::format("/usr/bin/promtool check metrics < '{}' 2>&1", path), &out)) return "";
  return "promtool: " + out;
}

// Five script elements give five answers, one per event; pings count as events, so the expected
// series follow from the script: two ok pings, one ok and one refused website, one fullWebsite.
TEST_F(E2EOperations, MetricsFollowTheEventsAndTheStream) {
  const int backend = node_.StartBackend("one");
  const std::string port = std::to_string(FreePort());
  const int metrics_port = FreePort();
  const int mgt = node_.StartMgt({
      {{"type", "ping"}},
      Event("website", Website(1, {"one.test"}, {port}, backend)),
      Event("website", Website(9, {"bad; include /etc/shadow"}, {port}, backend)),  // refused: err true
      {{"type", "ping"}},
      Event("fullWebsite", nlohmann::json::array({Website(1, {"one.test"}, {port}, backend),
                                                  Website(2, {"two.test"}, {port}, backend),
                                                  Website(3, {"three.test"}, {port}, backend)})),
  });
  // Only metrics_addr is added to the agent's config; the simulator port comes from StartMgt.
  node_.StartAgent(mgt, Node::WithConfig(fmt::format("metrics_addr: 127.0.0.1:{}\n", metrics_port)));
  auto answers = node_.WaitAnswers(5);
  ASSERT_EQ(answers.size(), 5u);
  // Index 2 is the answer to website 9, the third element of the script.
  ASSERT_EQ(answers[2]["err"], true);

  std::string text;
  // The lambda stores each scrape in `text`, so the streamed failure message shows the last
  // exposition seen. Three sites means the fullWebsite set of 1, 2 and 3 has replaced the earlier
  // state.
  ASSERT_TRUE(WaitFor([&] { return SeriesValue(text = Scrape(metrics_port), "siteagent_sites") == 3; }, 10s)) << text;
  EXPECT_EQ(SeriesValue(text, "siteagent_connected"), 1);
  EXPECT_EQ(SeriesValue(text, "siteagent_connects_total"), 1);
  // Label order inside the braces must match the exposition exactly, since SeriesValue is given
  // the series as text.
  EXPECT_EQ(SeriesValue(text, "siteagent_events_total{result=\"ok\",type=\"ping\"}"), 2);
  EXPECT_EQ(SeriesValue(text, "siteagent_events_total{result=\"ok\",type=\"website\"}"), 1);
  EXPECT_EQ(SeriesValue(text, "siteagent_events_total{result=\"error\",type=\"website\"}"), 1);
  EXPECT_EQ(SeriesValue(text, "siteagent_events_total{result=\"ok\",type=\"fullWebsite\"}"), 1);
  // The duration histogram counts both website events, the accepted one and the refused one: 1 + 1
  // = 2.
  EXPECT_EQ(SeriesValue(text, "siteagent_event_duration_seconds_count{type=\"website\"}"), 2);
  EXPECT_EQ(SeriesValue(text, "siteagent_nginx_runs_total{command=\"reload\",result=\"ok\"}"), 2);
  EXPECT_EQ(SeriesValue(text, "siteagent_nginx_runs_total{command=\"test\",result=\"ok\"}"), 2);
  // A lower bound on Unix seconds: the series must hold a wall-clock time, not zero or a monotonic
  // reading.
  EXPECT_GT(SeriesValue(text, "siteagent_last_change_timestamp_seconds"), 1.7e9);
  EXPECT_EQ(PromtoolProblems(text, node_.work()), "");

  // The first server goes away (it ends its stream cleanly); the next one
  // sends one more change and ends the stream too.
  node_.StartMgt({Event("deleteWebsite", nlohmann::json::array({2})), {{"wait_answers", 1}}, {{"close", true}}},
                 mgt);
  // Answers() reads only the current simulator, so one answer here is the answer to deleteWebsite,
  // not one of the five earlier ones.
  ASSERT_EQ(node_.WaitAnswers(1, 20s).size(), 1u);
  ASSERT_TRUE(WaitFor(
      [&] {
        text = Scrape(metrics_port);
        // At least two clean ends are expected: one when the first simulator went away and one
        // from the second simulator's close. The gauge must also have dropped back to 0.
        return SeriesValue(text, "siteagent_stream_ends_total{reason=\"eof\"}") >= 2 &&
               SeriesValue(text, "siteagent_connected") == 0;
      },
      10s))
      << text;
  // The three sites minus site 2 give 2.
  EXPECT_EQ(SeriesValue(text, "siteagent_sites"), 2);
  // Only a lower bound, since the agent may reconnect more than once after the streams end.
  EXPECT_GE(SeriesValue(text, "siteagent_connects_total"), 2);
  EXPECT_EQ(SeriesValue(text, "siteagent_stream_ends_total{reason=\"error\"}"), 0);
  EXPECT_GE(SeriesValue(text, "siteagent_events_total{result=\"ok\",type=\"deleteWebsite\"}"), 1);
  // The page jobs report too (the challenge page every 5 s).
  EXPECT_TRUE(WaitFor(
      [&] {
        // This scrape is not stored in `text`, so the checks below still use the exposition taken
        // after the stream ended.
        return SeriesValue(Scrape(metrics_port), "siteagent_page_writes_total{page=\"challenge\",result=\"ok\"}") > 0;
      },
      10s));
  EXPECT_EQ(PromtoolProblems(text, node_.work()), "");
}

// The port part is not a number, which the agent must reject at start-up.
TEST_F(E2EOperations, BadMetricsAddressStopsStartUp) {
  const std::string bad = "127.0.0.1:metrics";
  node_.StartAgent(FreePort(), Node::WithConfig("metrics_addr: " + bad + "\n"));
  auto status = node_.agent()->Wait(10s);
  // Wait gives nothing on timeout, so the optional is tested before the exit status is read.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << node_.AgentLog();
  EXPECT_NE(node_.AgentLog().find("[main] [FATAL] [Failed to serve metrics:  metrics_addr \"" + bad + "\": "),
            std::string::npos)
      << node_.AgentLog();
}

// A metrics port that someone else holds is an error, retried later; the
// stream and the changes go on meanwhile.
TEST_F(E2EOperations, TakenMetricsPortLeavesTheStreamRunning) {
  const int taken = FreePort();
  // The socket stays bound and listening until `holder` goes out of scope at the end of the test.
  // This makes the agent's own listen fail with "address already in use".
  utils::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(taken));
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  const int backend = node_.StartBackend("one");
  const std::string port = std::to_string(FreePort());
  const int mgt = node_.StartMgt({Event("website", Website(1, {"one.test"}, {port}, backend))});
  const std::string metrics_addr = fmt::format("127.0.0.1:{}", taken);
  node_.StartAgent(mgt, Node::WithConfig("metrics_addr: " + metrics_addr + "\n"));
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u) << node_.AgentLog();
  // The change is applied even though the metrics listener could not start.
  EXPECT_EQ(answers[0]["err"], false);
  EXPECT_TRUE(node_.agent()->running());
  EXPECT_NE(node_.AgentLog().find("[main] [ERROR] Cannot serve metrics, trying again in 30s: metrics_addr \"" +
                                  metrics_addr + "\": cannot listen on " + metrics_addr +
                                  ": address already in use\n"),
            std::string::npos)
      << node_.AgentLog();
}

// A fake service manager: a Unix datagram socket the agent finds through
// NOTIFY_SOCKET.
class NotifySocket {
 public:
  // strncpy copies at most sizeof sun_path - 1 bytes, so the zeroed last byte always terminates
  // the path.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A 200 ms receive timeout keeps recv from blocking past WaitFor's deadline.
    timeval tv{0, 200'000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Reads messages until one starts with `want` or `timeout` passes; every
  // message read is kept in seen().
  bool WaitFor(const std::string& want, std::chrono::milliseconds timeout) {
    // Messages kept from earlier calls are checked first, so a message that arrived while waiting
    // for another still satisfies a later wait.
    for (const auto& m : seen_) {
      if (m.starts_with(want)) return true;
    }
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      // A timeout or error returns n <= 0; the loop simply tries again until the deadline.
      if (n <= 0) continue;
      // Each datagram is kept as one message, newlines included.
      seen_.emplace_back(buf, static_cast<size_t>(n));
      if (seen_.back().starts_with(want)) return true;
    }
    return false;
  }
  std::string Seen() const {
    std::string all;
    // Brackets show where one datagram ends, since a message can span several lines.
    for (const auto& m : seen_) all += "[" + m + "]\n";
    return all;
  }

 private:
  std::string path_;
  utils::UniqueFd fd_;
  bool ok_ = false;
  std::vector<std::string> seen_;
};

TEST_F(E2EOperations, ReadinessAndStatusReachSystemd) {
  NotifySocket manager(node_.work() + "/notify");
  ASSERT_TRUE(manager.ok());
  const int backend = node_.StartBackend("one");
  const int mgt = node_.StartMgt({Event("website", Website(1, {"one.test"}, {std::to_string(FreePort())}, backend)),
                                  {{"wait_answers", 1}},
                                  {{"close", true}}});
  const std::string peer = fmt::format("127.0.0.1:{}", mgt);
  node_.StartAgent(mgt, Node::WithEnv({"NOTIFY_SOCKET=" + manager.path()}));
  // Readiness and the first status arrive in a single datagram, which is why one prefix covers
  // both.
  EXPECT_TRUE(manager.WaitFor("READY=1\nSTATUS=connecting to " + peer, 10s)) << manager.Seen();
  EXPECT_TRUE(manager.WaitFor("STATUS=connected to " + peer, 10s)) << manager.Seen();
  EXPECT_TRUE(manager.WaitFor("STATUS=applying website 1", 10s)) << manager.Seen();
  // The pause is drawn in 4-6 s and shown with its value.
  EXPECT_TRUE(manager.WaitFor("STATUS=reconnecting in ", 10s)) << manager.Seen();
  // The accepted values are 4, 4.1 to 4.9, 5, 5.1 to 5.9, and 6, with one decimal at most and
  // never ".0".
  EXPECT_THAT(manager.Seen(), ::testing::ContainsRegex("STATUS=reconnecting in (4(\\.[1-9])?|5(\\.[1-9])?|6)s: "
                                                       "the server ended the stream"));
  node_.agent()->Signal(SIGTERM);
  // "stopping: ..." from the signal, or "stopped" on the way out, whichever
  // the process sends first.
  EXPECT_TRUE(manager.WaitFor("STOPPING=1\nSTATUS=stop", 5s)) << manager.Seen();
  // A clean exit with code 0 after SIGTERM is required, not just the end of the process.
  auto status = node_.agent()->Wait(5s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace siteagent::e2e
