#include "pkg/exporter/http_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/census.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace siteagent::exporter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class Page final : public HttpHandler {
 public:
  explicit Page(std::string body) : body_(std::move(body)) {}
  HttpResponse Get() override { return {.status = 200, .content_type = "text/x-test", .body = body_}; }

 private:
  std::string body_;
};

using testing::WaitFor;

// A server on 127.0.0.1 at a port the system picks.
std::unique_ptr<HttpServer> Serve(HttpServer::Routes routes, const HttpLimits& limits = {}) {
  auto listener = ListenTcp("127.0.0.1:0");
  if (!listener) {
    ADD_FAILURE() << listener.error().message();
    return nullptr;
  }
  auto server = HttpServer::Start(std::move(*listener), std::move(routes), limits);
  if (!server) {
    ADD_FAILURE() << server.error().message();
    return nullptr;
  }
  return std::move(*server);
}

TEST(HttpServerTest, AnswersGetAndHeadOfItsPathsOnly) {
  const size_t fds_before = testing::OpenDescriptors();
  Page a("page a\n"), b("page b\n");
  auto server = Serve({{"/a", &a}, {"/b", &b}});
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->port(), 0);
  // libmicrohttpd's thread names itself once it runs.
  EXPECT_TRUE(WaitFor([] { return testing::ThreadsNamed("MHD-single") == 1; }, 5s));
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // the whole body after the head
    std::string header = "Content-Type: text/plain; charset=utf-8";
  } cases[] = {
      {"GET /a HTTP/1.0\r\n\r\n", "200", "page a\n", "Content-Type: text/x-test"},
      {"GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200", "page b\n", "Content-Type: text/x-test"},
      {"GET /a?name=value HTTP/1.0\r\n\r\n", "200", "page a\n", "Content-Type: text/x-test"},
      {"HEAD /a HTTP/1.0\r\n\r\n", "200", "", "Content-Length: 7"},
      {"GET / HTTP/1.0\r\n\r\n", "404", "not found\n"},
      {"GET /a/ HTTP/1.0\r\n\r\n", "404", "not found\n"},
      {"GET /ab HTTP/1.0\r\n\r\n", "404", "not found\n"},
      {"POST /a HTTP/1.0\r\nContent-Length: 3\r\n\r\nx=1", "405", "method not allowed\n", "Allow: GET, HEAD"},
  };
  for (const Case& c : cases) {
    const testing::Received reply = testing::HttpExchange(server->port(), c.request);
    EXPECT_TRUE(reply.closed) << c.request;
    EXPECT_EQ(testing::StatusOf(reply.data), c.status) << c.request << reply.data;
    const size_t head_end = reply.data.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.request << reply.data;
    EXPECT_THAT(reply.data.substr(0, head_end + 2), HasSubstr("\r\n" + c.header + "\r\n")) << c.request;
    EXPECT_EQ(reply.data.substr(head_end + 4), c.body) << c.request;
  }

  // Stopping it ends its thread and closes its sockets, the listening one
  // included.
  server.reset();
  EXPECT_EQ(testing::ThreadsNamed("MHD-single"), 0u);
  EXPECT_EQ(testing::OpenDescriptors(), fds_before);
}

// A connection that sends nothing, one that stops in the middle of its
// request, and one kept open after its answer are all closed once the idle
// timeout passes, and meanwhile the server answers others.
TEST(HttpServerTest, ClosesConnectionsThatStayIdle) {
  Page a("page a\n");
  auto server = Serve({{"/a", &a}}, {.max_connections = 8, .max_connections_per_client = 8, .idle_timeout = 1s});
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string sent;
    std::string status;  // of what came back before the close; "" for nothing
  } cases[] = {
      {"", ""},
      {"GET /a HTTP/1.1\r\nHost:", ""},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "200"},
  };
  std::vector<utils::UniqueFd> clients;
  for (const Case& c : cases) {
    // The bound on the wait: far past the timeout, so only a server that
    // never closes fails.
    clients.push_back(testing::ConnectFrom(server->port(), "127.0.0.1", 20s));
    ASSERT_TRUE(clients.back().valid());
    ASSERT_TRUE(testing::SendAll(clients.back().get(), c.sent));
  }
  EXPECT_EQ(testing::StatusOf(testing::HttpExchange(server->port(), "GET /a HTTP/1.0\r\n\r\n").data), "200");
  for (size_t i = 0; i < clients.size(); ++i) {
    const testing::Received reply = testing::ReadToEnd(clients[i].get());
    EXPECT_TRUE(reply.closed) << "case " << i << " was not closed";
    EXPECT_EQ(testing::StatusOf(reply.data), cases[i].status) << "case " << i << ": " << reply.data;
  }
}

// The numeric forms that ParseListenAddress hands on, IPv6 in brackets;
// bind errors are covered by the exporter's tests.
TEST(HttpServerTest, ListensOnIPv4AndIPv6Addresses) {
  for (const auto& [listen, family] : {std::pair{"127.0.0.1:0", AF_INET}, std::pair{"[::1]:0", AF_INET6}}) {
    auto listener = ListenTcp(listen);
    ASSERT_TRUE(listener.has_value()) << listen << ": " << listener.error().message();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    EXPECT_EQ(ss.ss_family, family) << listen;
  }
  auto bad = ListenTcp("[::1:0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "cannot listen on [::1:0: bad address");
}

// A GET of `path` over the unix socket at `socket_path`: the whole answer,
// "" when no connection could be made.
std::string GetOverUnixSocket(const std::string& socket_path, const std::string& path) {
  utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  socket_path.copy(sun.sun_path, sizeof sun.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "";
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

TEST(HttpServerTest, UnixSocketIsTheOwnersReplacesAStaleOneAndNoOtherFile) {
  testing::TempDir dir;
  const std::string path = dir / "status.sock";
  Page page("on a unix socket\n");
  for (int run = 0; run < 2; ++run) {  // the second finds the first one's socket file
    auto listener = ListenUnix(path);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto server = HttpServer::Start(std::move(*listener), {{"/status", &page}}, {});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    const std::string reply = GetOverUnixSocket(path, "/status");
    EXPECT_THAT(reply, HasSubstr("200 OK"));
    EXPECT_THAT(reply, HasSubstr("\r\n\r\non a unix socket\n"));
  }

  const std::string file = dir / "file";
  testing::WriteFile(file, "kept");
  auto refused = ListenUnix(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot listen on " + file + ": exists and is not a socket");
  EXPECT_EQ(testing::ReadFile(file), "kept");
  EXPECT_FALSE(ListenUnix("/tmp/" + std::string(120, 'x')).has_value());
}

}  // namespace
}  // namespace siteagent::exporter
