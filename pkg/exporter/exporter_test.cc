#include "pkg/exporter/exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "utils/fd.h"

namespace siteagent::exporter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(ExporterTest, ListenAddresses) {
  struct Case {
    std::string addr;
    std::string want;  // the listening address, or the error text after the address
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1:9100"},
      {":9100", "0.0.0.0:9100"},
      {"[::1]:9100", "[::1]:9100"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1", "missing port (want host:port)"},
      {"", "missing port (want host:port)"},
      {"127.0.0.1:", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:http", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:-1", "the port must be a number from 0 to 65535"},
      {"::1:9100", "an IPv6 address must be in brackets ([::1]:9100)"},
      {"[]:9100", "empty IPv6 address"},
      {"[127.0.0.1]:9100", "Address family for hostname not supported"},
  };
  for (const Case& c : cases) {
    std::string listen;
    errors::Error err = ParseListenAddress(c.addr, &listen);
    if (err) {
      EXPECT_EQ(err.message(), fmt::format("metrics_addr \"{}\": {}", c.addr, c.want)) << c.addr;
    } else {
      EXPECT_EQ(listen, c.want) << c.addr;
    }
  }
  // A name goes through the resolver.
  std::string listen;
  ASSERT_TRUE(ParseListenAddress("localhost:9100", &listen).ok());
  EXPECT_THAT(listen, ::testing::AnyOf("127.0.0.1:9100", "[::1]:9100"));
  EXPECT_THAT(ParseListenAddress("no-such-host.invalid:9100", &listen).message(),
              ::testing::StartsWith("metrics_addr \"no-such-host.invalid:9100\": "));
}

TEST(ExporterTest, CountsShowInTheExposition) {
  Exporter exporter("1.2.3", "abcdef012345");
  std::string text = exporter.Text();
  // Every series is there before anything happened.
  EXPECT_THAT(text, HasSubstr("siteagent_build_info{githash=\"abcdef012345\",version=\"1.2.3\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_connected 0\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_events_total{result=\"error\",type=\"deleteWebsite\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_nginx_runs_total{command=\"reload\",result=\"timeout\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_last_change_timestamp_seconds 0\n"));

  exporter.StreamOpened();
  exporter.EventHandled(metrics::EventType::kPing, true, metrics::Seconds(0.001));
  exporter.EventHandled(metrics::EventType::kWebsite, false, metrics::Seconds(0.3));
  exporter.EventHandled(metrics::EventType::kWebsite, true, metrics::Seconds(0.2));
  exporter.NginxRun(metrics::NginxCommand::kTest, metrics::NginxResult::kTimeout, metrics::Seconds(120));
  exporter.NginxRun(metrics::NginxCommand::kReload, metrics::NginxResult::kOk, metrics::Seconds(0.02));
  EXPECT_THAT(exporter.Text(), HasSubstr("siteagent_last_change_timestamp_seconds 0\n"))
      << "a reload run alone is no change";
  exporter.ChangeApplied();
  exporter.SiteFiles(812);
  exporter.PageWrite(metrics::Page::kForbidden, true);
  exporter.ForbiddenPageRestored();
  text = exporter.Text();
  EXPECT_THAT(text, HasSubstr("siteagent_connected 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_connects_total 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_events_total{result=\"ok\",type=\"ping\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_events_total{result=\"error\",type=\"website\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_events_total{result=\"ok\",type=\"website\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_event_duration_seconds_count{type=\"website\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_event_duration_seconds_bucket{type=\"website\",le=\"0.25\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_nginx_runs_total{command=\"test\",result=\"timeout\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_nginx_run_duration_seconds_count{command=\"reload\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_sites 812\n"));
  EXPECT_THAT(text, Not(HasSubstr("siteagent_last_change_timestamp_seconds 0\n")));
  EXPECT_THAT(text, HasSubstr("siteagent_page_writes_total{page=\"forbidden\",result=\"ok\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_forbidden_page_restores_total 1\n"));

  exporter.StreamEnded(metrics::StreamEnd::kShutdown);
  text = exporter.Text();
  EXPECT_THAT(text, HasSubstr("siteagent_connected 0\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_stream_ends_total{reason=\"shutdown\"} 1\n"));
}

// A TCP connection to 127.0.0.1:port; invalid when it cannot be made.
utils::UniqueFd Connect(int port, std::chrono::seconds receive_timeout = 5s) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// One HTTP/1.0 GET of path on 127.0.0.1:port; the whole reply, or what came
// before the receive time-out.
std::string Get(int port, const std::string& path, std::chrono::seconds receive_timeout = 5s) {
  utils::UniqueFd fd = Connect(port, receive_timeout);
  if (!fd.valid()) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

std::string StatusOf(const std::string& reply) { return reply.size() >= 13 ? reply.substr(8, 5) : reply; }

// Holds 127.0.0.1:port as a listening socket would.
utils::UniqueFd Hold(int port) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) return {};
  return fd;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A port that is taken is an ERROR and a retry, not a failure of Listen;
// the exporter serves once the port is free.
TEST(ExporterTest, RetriesAnAddressThatCannotBeBound) {
  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  utils::UniqueFd holder = Hold(port);
  ASSERT_TRUE(holder.valid());
  const std::string addr = fmt::format("127.0.0.1:{}", port);

  Exporter exporter("1.2.3", "abc");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(exporter.Listen(addr, 50ms).ok());
  EXPECT_EQ(exporter.port(), 0);
  holder.reset();
  const bool served = WaitFor([&] { return exporter.port() == port; }, 5s);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(served) << log;
  EXPECT_THAT(log, HasSubstr(fmt::format("[main] [ERROR] Cannot serve metrics, trying again in 0s: metrics_addr "
                                         "\"{}\": cannot listen on {}: address already in use\n",
                                         addr, addr)));
  EXPECT_THAT(log, HasSubstr(fmt::format("[main] [INFO] Serving metrics at http://{}/metrics\n", addr)));
  exporter.SiteFiles(3);
  const std::string reply = Get(port, "/metrics");
  EXPECT_EQ(StatusOf(reply), " 200 ") << reply;
  EXPECT_THAT(reply, HasSubstr("siteagent_sites 3\n"));
  EXPECT_EQ(StatusOf(Get(port, "/")), " 404 ");

  // An address not on this host is retried too, and an exporter that is
  // still waiting to retry goes away at once.
  ::testing::internal::CaptureStderr();
  {
    Exporter elsewhere("1.2.3", "abc");
    ASSERT_TRUE(elsewhere.Listen("192.0.2.1:9100").ok());  // TEST-NET-1, on no interface here
    EXPECT_EQ(elsewhere.port(), 0);
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[main] [ERROR] Cannot serve metrics, trying again in 30s: metrics_addr \"192.0.2.1:9100\": "
                        "cannot listen on 192.0.2.1:9100: cannot assign requested address\n"));
}

// Clients that connect and send nothing, more of them than the server has
// threads, and one that sends its request a byte at a time, do not keep a
// scrape from being answered within 2 s.
TEST(ExporterTest, IdleAndSlowClientsDoNotStallAScrape) {
  Exporter exporter("1.2.3", "abc");
  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(exporter.Listen(fmt::format("127.0.0.1:{}", port)).ok());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(exporter.port(), port);

  std::vector<utils::UniqueFd> idle;
  for (size_t i = 0; i < Exporter::kServerThreads + 2; ++i) {
    idle.push_back(Connect(port));
    ASSERT_TRUE(idle.back().valid());
  }
  utils::UniqueFd slow_fd = Connect(port);
  ASSERT_TRUE(slow_fd.valid());
  std::jthread slow([fd = std::move(slow_fd)](std::stop_token stop) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
    for (char c : request) {
      if (stop.stop_requested() || ::send(fd.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });

  const std::string reply = Get(port, "/metrics", /*receive_timeout=*/2s);
  EXPECT_EQ(StatusOf(reply), " 200 ") << reply;
  EXPECT_THAT(reply, HasSubstr("siteagent_connected 0\n"));
  slow.request_stop();
}

}  // namespace
}  // namespace siteagent::exporter
