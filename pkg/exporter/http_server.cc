#include "pkg/exporter/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <string>

namespace siteagent::exporter {
namespace {

constexpr int kListenBacklog = 128;

struct ResponseDeleter {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

MHD_Result Queue(MHD_Connection* connection, HttpResponse answer, const char* allow = nullptr) {
  // The response owns the body (a large page is not copied); libmicrohttpd
  // frees it with the response.
  auto body = std::make_unique<std::string>(std::move(answer.body));
  ResponsePtr response(MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, body.get()));
  if (response == nullptr) return MHD_NO;  // no memory: libmicrohttpd closes the connection
  (void)body.release();
  if (MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str()) != MHD_YES) {
    return MHD_NO;
  }
  if (allow != nullptr && MHD_add_response_header(response.get(), MHD_HTTP_HEADER_ALLOW, allow) != MHD_YES) {
    return MHD_NO;
  }
  return MHD_queue_response(connection, answer.status, response.get());  // holds its own reference
}

// libmicrohttpd's request callback: `cls` is the server's routes. It runs
// once the request's head has arrived and answers at once; a body that a
// client sends anyway is not read (libmicrohttpd then closes the
// connection after the answer).
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/, size_t* /*upload_data_size*/,
                  void** /*request*/) {
  const auto& routes = *static_cast<const HttpServer::Routes*>(cls);
  try {  // nothing may be thrown into libmicrohttpd
    const std::string_view m(method);
    if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
      return Queue(connection, {.status = MHD_HTTP_METHOD_NOT_ALLOWED, .body = "method not allowed\n"}, "GET, HEAD");
    }
    const auto route = routes.find(std::string_view(url));
    if (route == routes.end()) return Queue(connection, {.status = MHD_HTTP_NOT_FOUND, .body = "not found\n"});
    return Queue(connection, route->second->Get());
  } catch (const std::exception&) {  // std::bad_alloc: nothing to say, the connection is dropped
    return MHD_NO;
  }
}

}  // namespace

std::expected<utils::UniqueFd, errors::Error> ListenTcp(std::string_view listen) {
  const auto fail = [listen](std::string_view reason) {
    return std::unexpected(errors::Errorf("cannot listen on {}: {}", listen, reason));
  };
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return fail("bad address");
  int port = 0;
  const std::string_view port_text = listen.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return fail("bad port");
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = listen.front() == '[';
  if (v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    if (colon < 2 || listen[colon - 1] != ']') return fail("bad address");
    const std::string host(listen.substr(1, colon - 2));
    if (::inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) != 1) return fail("bad address");
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    const std::string host(listen.substr(0, colon));
    if (::inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1) return fail("bad address");
    len = sizeof *sin;
  }
  utils::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errors::ErrnoText(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
    return fail(errors::ErrnoText(errno));
  }
  return fd;
}

std::expected<utils::UniqueFd, errors::Error> ListenUnix(const std::string& path) {
  const auto fail = [&path](std::string_view reason) {
    return std::unexpected(errors::Errorf("cannot listen on {}: {}", path, reason));
  };
  sockaddr_un sun{};
  if (path.empty() || path.size() >= sizeof sun.sun_path) return fail("path too long or empty");
  sun.sun_family = AF_UNIX;
  path.copy(sun.sun_path, path.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("exists and is not a socket");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errors::ErrnoText(errno));
  }
  utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errors::ErrnoText(errno));
  // The socket file is made with the process's mask, which leaves others
  // without write (connect) permission; the chmod takes the group's too.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) return fail(errors::ErrnoText(errno));
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    return fail(errors::ErrnoText(saved));
  }
  return fd;
}

std::expected<std::unique_ptr<HttpServer>, errors::Error> HttpServer::Start(utils::UniqueFd listener, Routes routes,
                                                                            const HttpLimits& limits) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  struct stat identity {};
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      ::fstat(listener.get(), &identity) != 0) {
    return std::unexpected(errors::Errorf("the web server did not start: {}", errors::ErrnoText(errno)));
  }
  int port = 0;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (ss.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    flags |= MHD_USE_IPv6;
  }
  // Not make_unique: the constructor is private. The address stays put, so
  // libmicrohttpd's thread can keep a pointer to the routes.
  std::unique_ptr<HttpServer> server(new HttpServer(std::move(routes), port));

  // From here libmicrohttpd owns the socket: MHD_stop_daemon closes it.
  const int fd = listener.release();
  server->daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Answer, const_cast<Routes*>(&server->routes_),  //
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),                        //
      MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,                          //
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.max_connections_per_client,        //
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idle_timeout.count()), MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    // libmicrohttpd closes the socket on most of its failures, not on all
    // (not when setting up epoll fails). The number is still this socket
    // only while it names the same file: nothing else holds this socket, so
    // a number that another thread got meanwhile names another file.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_dev == identity.st_dev && now.st_ino == identity.st_ino) ::close(fd);
    return std::unexpected(errors::New("the web server did not start"));
  }
  return server;
}

HttpServer::~HttpServer() { MHD_stop_daemon(daemon_); }

}  // namespace siteagent::exporter
