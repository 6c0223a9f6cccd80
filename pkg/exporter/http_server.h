// A small HTTP/1.1 server (libmicrohttpd) for the daemon's own read-only
// pages: each path it serves has an HttpHandler; any other path is answered
// 404 "not found", a method other than GET and HEAD 405.
//
// It takes a listening socket made elsewhere (ListenTcp here; a bound and
// listening unix socket works the same way), so one class serves a TCP
// address or a local socket, and a bind error is the caller's own errno.
//
// One thread of libmicrohttpd's, which names itself "MHD-single", waits on
// every connection with epoll and runs the handlers; a connection costs no
// thread, so slow clients do not keep others waiting. HttpLimits bound what
// clients can hold: at the overall limit the server stops accepting (new
// connections wait in the kernel's listen queue until one closes); past
// the per-client limit, a new connection from that address is closed at
// once; a connection on which nothing arrives for the idle timeout is
// closed.
//
// Thread-safety: Start may run on any thread. Handlers run on the server's
// thread, one request at a time, while the server lives; they must not
// block for long. The destructor closes every connection and the listening
// socket and joins the thread (a handler that runs finishes first).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "utils/fd.h"

struct MHD_Daemon;

namespace siteagent::exporter {

struct HttpResponse {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;  // left out of the answer to HEAD
};

// What the server answers for one path.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // The answer to a GET or HEAD of the path (a query string is not part of
  // the path and is ignored). Runs on the server's thread.
  virtual HttpResponse Get() = 0;
};

// The defaults suit a page that a few machines poll: a node is scraped by
// one or two Prometheus servers, a connection each.
struct HttpLimits {
  // Connections open at once, from all clients; the server accepts no more
  // until one closes. 64 leave room for people and tools beside Prometheus,
  // and bound what the server holds (64 descriptors, libmicrohttpd's 32 KiB
  // of memory per connection).
  unsigned max_connections = 64;
  // Connections open at once from one client address (IPv4 or IPv6); one
  // more is closed as soon as it is accepted. One scanner, stuck tool or
  // client that trickles its requests holds no more than this, so it takes
  // 8 addresses to fill the server. 0: no such limit (the clients of a unix
  // socket have no address anyway).
  unsigned max_connections_per_client = 8;
  // A connection on which nothing arrives for this long is closed, also in
  // the middle of a request; a connection kept open between scrapes that
  // come less often is opened again by the next scrape. Whole seconds, at
  // least 1.
  std::chrono::seconds idle_timeout{10};
};

// A listening TCP socket (SO_REUSEADDR; an IPv6 one takes IPv6 only) bound
// to `listen`, a numeric "a.b.c.d:port" or "[v6]:port" (ParseListenAddress
// in exporter.h makes one). Error: "cannot listen on <listen>: <reason>",
// the reason as the system gives it ("address already in use", "cannot
// assign requested address", "permission denied").
std::expected<utils::UniqueFd, errors::Error> ListenTcp(std::string_view listen);

// A listening unix socket at `path`, mode 0600 (only root, or the owner,
// may connect). A socket left at the path by an earlier run is removed
// first; any other file there is an error ("... exists and is not a
// socket"). Error: "cannot listen on <path>: <reason>".
std::expected<utils::UniqueFd, errors::Error> ListenUnix(const std::string& path);

class HttpServer {
 public:
  // The handler of each path, by exact path ("/metrics"). Every handler
  // must outlive the server.
  using Routes = std::map<std::string, HttpHandler*, std::less<>>;

  // Serves `routes` on `listener`, a socket that is bound and listening,
  // which the server takes over: it is closed when the server stops (or at
  // once, when the server does not start). Error: "the web server did not
  // start", when libmicrohttpd refuses (no memory, no thread).
  static std::expected<std::unique_ptr<HttpServer>, errors::Error> Start(utils::UniqueFd listener, Routes routes,
                                                                         const HttpLimits& limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The TCP port of the listening socket; 0 for a unix socket.
  int port() const { return port_; }

 private:
  HttpServer(Routes routes, int port) : routes_(std::move(routes)), port_(port) {}

  const Routes routes_;  // read by the server's thread
  const int port_;
  // Owned: holds the listening socket and the thread; MHD_stop_daemon in
  // the destructor ends them.
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace siteagent::exporter
