/*
 * Tests the metrics exporter in three parts: ParseListenAddress turning a metrics_addr value into
 * a numeric host:port, the Prometheus text that Text() builds from counts fed through the
 * exporter's event methods, and the HTTP serving that Listen starts. Listen does not fail when the
 * address cannot be bound. It logs an ERROR and a thread named "sa-metrics-bind" retries, which
 * the test watches through thread names, port() and captured stderr. The last test stalls more
 * connections from one loopback address than its per-client share and checks that a scrape from
 * another address is still answered.
 */
#include "pkg/exporter/exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/census.h"
#include "tests/support/http_client.h"
#include "tests/support/wait.h"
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
  // The resolver may give localhost either loopback family, so both normalized forms pass.
  EXPECT_THAT(listen, ::testing::AnyOf("127.0.0.1:9100", "[::1]:9100"));
  // Only the prefix is fixed because the text after it comes from the resolver.
  EXPECT_THAT(ParseListenAddress("no-such-host.invalid:9100", &listen).message(),
              ::testing::StartsWith("metrics_addr \"no-such-host.invalid:9100\": "));
}

TEST(ExporterTest, CountsShowInTheExposition) {
  // The version and githash become labels of siteagent_build_info, printed as githash then
  // version.
  Exporter exporter("1.2.3", "abcdef012345");
  std::string text = exporter.Text();
  // Every series is there before anything happened.
  EXPECT_THAT(text, HasSubstr("siteagent_build_info{githash=\"abcdef012345\",version=\"1.2.3\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_connected 0\n"));
  // A label pair that has seen no event yet is still listed with 0, so deleteWebsite/error appears
  // before any event.
  EXPECT_THAT(text, HasSubstr("siteagent_events_total{result=\"error\",type=\"deleteWebsite\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_nginx_runs_total{command=\"reload\",result=\"timeout\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_last_change_timestamp_seconds 0\n"));

  exporter.StreamOpened();
  exporter.EventHandled(metrics::EventType::kPing, true, metrics::Seconds(0.001));
  exporter.EventHandled(metrics::EventType::kWebsite, false, metrics::Seconds(0.3));
  exporter.EventHandled(metrics::EventType::kWebsite, true, metrics::Seconds(0.2));
  exporter.NginxRun(metrics::NginxCommand::kTest, metrics::NginxResult::kTimeout, metrics::Seconds(120));
  exporter.NginxRun(metrics::NginxCommand::kReload, metrics::NginxResult::kOk, metrics::Seconds(0.02));
  // A successful reload does not move the timestamp; ChangeApplied does, which the check that it
  // is no longer 0 confirms.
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
  // The two website events took 0.3s and 0.2s: the count is 2, and only the 0.2s one falls in the
  // le="0.25" bucket.
  EXPECT_THAT(text, HasSubstr("siteagent_event_duration_seconds_bucket{type=\"website\",le=\"0.25\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_nginx_runs_total{command=\"test\",result=\"timeout\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_nginx_run_duration_seconds_count{command=\"reload\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_sites 812\n"));
  EXPECT_THAT(text, Not(HasSubstr("siteagent_last_change_timestamp_seconds 0\n")));
  EXPECT_THAT(text, HasSubstr("siteagent_page_writes_total{page=\"forbidden\",result=\"ok\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_forbidden_page_restores_total 1\n"));

  // Ending the stream brings siteagent_connected back to 0 and counts the end under its reason
  // label.
  exporter.StreamEnded(metrics::StreamEnd::kShutdown);
  text = exporter.Text();
  EXPECT_THAT(text, HasSubstr("siteagent_connected 0\n"));
  EXPECT_THAT(text, HasSubstr("siteagent_stream_ends_total{reason=\"shutdown\"} 1\n"));
}

std::string Get(int port, const std::string& path, const std::string& from = "127.0.0.1") {
  // The reply is returned raw, head and body together; `from` chooses the client's source address.
  return testing::HttpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n", from).data;
}

using testing::StatusOf;

// Holds 127.0.0.1:port as a listening socket would.
utils::UniqueFd Hold(int port) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Without a listen the port would not count as taken. On failure an empty, invalid fd is
  // returned, which the caller's ASSERT catches.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) return {};
  return fd;
}

using testing::WaitFor;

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
  // The second argument is the retry delay. The log gives it in whole seconds, so 50ms shows as
  // "0s".
  ASSERT_TRUE(exporter.Listen(addr, 50ms).ok());
  // port() stays 0 until a bind succeeds.
  EXPECT_EQ(exporter.port(), 0);
  EXPECT_TRUE(WaitFor([] { return testing::ThreadsNamed("sa-metrics-bind") == 1; }, 5s)) << "retrying";
  // Closing the holder frees the port, so a later retry binds it.
  holder.reset();
  const bool served = WaitFor([&] { return exporter.port() == port; }, 5s);
  // Capture stops before the ASSERT so that a failure prints the log.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(served) << log;
  EXPECT_TRUE(WaitFor([] { return testing::ThreadsNamed("sa-metrics-bind") == 0; }, 5s)) << "the retry ends once bound";
  EXPECT_THAT(log, HasSubstr(fmt::format("[main] [ERROR] Cannot serve metrics, trying again in 0s: metrics_addr "
                                         "\"{}\": cannot listen on {}: address already in use\n",
                                         addr, addr)));
  EXPECT_THAT(log, HasSubstr(fmt::format("[main] [INFO] Serving metrics at http://{}/metrics\n", addr)));
  exporter.SiteFiles(3);
  const std::string reply = Get(port, "/metrics");
  EXPECT_EQ(StatusOf(reply), "200") << reply;
  EXPECT_THAT(reply, HasSubstr("siteagent_sites 3\n"));
  // Only /metrics is routed; any other path gets 404.
  EXPECT_EQ(StatusOf(Get(port, "/")), "404");

  // An address not on this host is retried too, and an exporter that is
  // still waiting to retry goes away at once.
  ::testing::internal::CaptureStderr();
  {
    Exporter elsewhere("1.2.3", "abc");
    // With no delay given, the retry waits 30s, as the log shows. Leaving the scope must destroy
    // the exporter without waiting that out.
    ASSERT_TRUE(elsewhere.Listen("192.0.2.1:9100").ok());  // TEST-NET-1, on no interface here
    EXPECT_EQ(elsewhere.port(), 0);
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[main] [ERROR] Cannot serve metrics, trying again in 30s: metrics_addr \"192.0.2.1:9100\": "
                        "cannot listen on 192.0.2.1:9100: cannot assign requested address\n"));
}

// One client address that holds more slow connections than it may (each
// has sent the start of a request and stalls) keeps only its share: the
// connections past it are closed, and a scrape from another address is
// answered with the metrics. A request from the full address is closed too.
TEST(ExporterTest, OneClientsSlowConnectionsDoNotKeepOutOthers) {
  Exporter exporter("1.2.3", "abc");
  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(exporter.Listen(fmt::format("127.0.0.1:{}", port)).ok());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(exporter.port(), port);

  // With the default share of 8, this opens 12 connections, each stalled after a partial request
  // line.
  const size_t share = HttpLimits{}.max_connections_per_client;
  const size_t extra = 4;
  std::vector<utils::UniqueFd> slow;
  for (size_t i = 0; i < share + extra; ++i) {
    slow.push_back(testing::ConnectFrom(port, "127.0.0.1"));
    ASSERT_TRUE(slow.back().valid());
    ASSERT_TRUE(testing::SendAll(slow.back().get(), "GET /metr"));
  }
  auto closed = [&] {
    return static_cast<size_t>(
        std::ranges::count_if(slow, [](const utils::UniqueFd& fd) { return testing::ClosedByPeer(fd.get()); }));
  };
  // The connections past the share are closed by the server; wait until at least the 4 extra are
  // seen closed.
  ASSERT_TRUE(WaitFor([&] { return closed() >= extra; }, 5s)) << closed() << " closed";

  exporter.SiteFiles(5);
  const std::string reply = Get(port, "/metrics", "127.0.0.2");
  EXPECT_EQ(StatusOf(reply), "200") << reply;
  EXPECT_THAT(reply, HasSubstr(fmt::format("Content-Type: {}\r\n", Exporter::kContentType)));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\n# HELP siteagent_"));
  EXPECT_THAT(reply, HasSubstr("siteagent_sites 5\n"));
  EXPECT_EQ(Get(port, "/metrics", "127.0.0.1"), "") << "a connection past the address's share";
  // Exactly 4 were closed, so the connections within the share were not dropped to make room.
  EXPECT_EQ(closed(), extra) << "the slow connections within the share stay open";
}

}  // namespace
}  // namespace siteagent::exporter
