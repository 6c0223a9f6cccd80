#include "pkg/exporter/exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "utils/fd.h"

namespace siteagent::exporter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

// One HTTP/1.0 GET of path on 127.0.0.1:port; the whole reply.
std::string Get(int port, const std::string& path) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

TEST(ExporterTest, ServesMetricsAndRefusesABusyPort) {
  Exporter exporter("1.2.3", "abc");
  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  ASSERT_TRUE(exporter.Listen(addr).ok());
  EXPECT_EQ(exporter.port(), port);
  exporter.SiteFiles(3);
  const std::string reply = Get(port, "/metrics");
  EXPECT_EQ(reply.substr(0, 13).substr(8), " 200 ") << reply;  // "HTTP/1.x 200 "
  EXPECT_THAT(reply, HasSubstr("siteagent_sites 3\n"));
  EXPECT_EQ(Get(port, "/").substr(0, 13).substr(8), " 404 ");

  Exporter second("1.2.3", "abc");
  EXPECT_EQ(second.Listen(addr).message(),
            fmt::format("metrics_addr \"{}\": cannot listen on {} (address in use or not on this host)", addr, addr));
}

}  // namespace
}  // namespace siteagent::exporter
