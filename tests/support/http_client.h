// Test support: a raw HTTP client on loopback, for tests of the daemon's
// web servers that need what a library client hides: the source address
// (any of 127/8 is a client of its own), a request sent in part or not at
// all, and whether the server closed the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "utils/fd.h"

namespace siteagent::testing {

// A TCP connection from `from` (a loopback address, port chosen by the
// system) to 127.0.0.1:port; invalid when it cannot be made. A receive on
// it gives up after `receive_timeout`.
inline utils::UniqueFd ConnectFrom(int port, const std::string& from = "127.0.0.1",
                                   std::chrono::milliseconds receive_timeout = std::chrono::seconds(5)) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  timeval tv{static_cast<time_t>(receive_timeout.count() / 1000),
             static_cast<suseconds_t>(receive_timeout.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Received {
  std::string data;     // everything that came
  bool closed = false;  // the server closed the connection (else the receive time-out passed)
};

// Reads until the server closes the connection or a receive times out.
inline Received ReadToEnd(int fd) {
  Received r;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      r.data.append(buf, static_cast<size_t>(n));
      continue;
    }
    r.closed = n == 0 || errno == ECONNRESET;
    return r;
  }
}

// True when the server has closed the connection; never waits.
inline bool ClosedByPeer(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Sends `request` on a new connection from `from` and reads the reply to
// its end. An empty, unclosed result when no connection could be made.
inline Received HttpExchange(int port, std::string_view request, const std::string& from = "127.0.0.1",
                             std::chrono::milliseconds receive_timeout = std::chrono::seconds(5)) {
  utils::UniqueFd fd = ConnectFrom(port, from, receive_timeout);
  if (!fd.valid() || !SendAll(fd.get(), request)) return {};
  return ReadToEnd(fd.get());
}

// The status code of an HTTP reply ("200"), or "" when it has no status line.
inline std::string StatusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return "";
  return reply.substr(9, 3);
}

}  // namespace siteagent::testing
