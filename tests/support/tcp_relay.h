// Test support: a TCP relay on 127.0.0.1 that forwards every connection it
// accepts to a target port on 127.0.0.1, on a thread of its own. Freeze()
// makes it stop forwarding the connections it holds without closing them,
// as a crashed host or a NAT that dropped its state would: no FIN, no RST,
// no bytes. Connections accepted after Freeze() are forwarded again.
//
// Thread-safety: Freeze() and the accessors may be called from any thread;
// the destructor stops the thread and closes every socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/fd.h"

namespace siteagent::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port) : target_port_(target_port) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (!listen_.valid() || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_.get(), 16) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpRelay() {
    stop_.store(true);
    Wake();
    if (thread_.joinable()) thread_.join();
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // The port it listens on; 0 when it could not start.
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Reads forwarded from the connecting side to the target so far (one per
  // burst of bytes, such as one HTTP/2 ping).
  int client_writes() const { return client_writes_.load(); }

  // Stops forwarding on every connection held now; they stay open.
  void Freeze() {
    freeze_.store(true);
    Wake();
  }

 private:
  struct Pair {
    utils::UniqueFd a, b;
    bool frozen = false;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void Wake() {
    if (wake_write_.valid()) (void)utils::WriteFull(wake_write_.get(), "x");
  }

  // Copies what is readable on `from` to `to`; false when the pair is over.
  static bool Forward(int from, int to) {
    char buf[64 * 1024];
    ssize_t n;
    do {
      n = ::read(from, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    return utils::WriteFull(to, std::string_view(buf, static_cast<size_t>(n))).ok();
  }

  void Run() {
    std::vector<Pair> pairs;
    while (!stop_.load()) {
      if (freeze_.exchange(false)) {
        for (Pair& p : pairs) p.frozen = true;
      }
      std::vector<pollfd> fds{{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      std::vector<size_t> owner;  // pair index of fds[2 + 2k]
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].frozen) continue;
        fds.push_back({pairs[i].a.get(), POLLIN, 0});
        fds.push_back({pairs[i].b.get(), POLLIN, 0});
        owner.push_back(i);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        char drain[64];
        if (::read(wake_read_.get(), drain, sizeof drain) < 0) {
        }
      }
      std::vector<size_t> over;
      for (size_t k = 0; k < owner.size(); ++k) {
        Pair& p = pairs[owner[k]];
        const pollfd& fa = fds[2 + 2 * k];
        const pollfd& fb = fds[3 + 2 * k];
        bool ok = true;
        if (fa.revents != 0) {
          ok = Forward(p.a.get(), p.b.get());
          if (ok) ++client_writes_;
        }
        if (ok && fb.revents != 0) ok = Forward(p.b.get(), p.a.get());
        if (!ok) over.push_back(owner[k]);
      }
      for (auto it = over.rbegin(); it != over.rend(); ++it) pairs.erase(pairs.begin() + static_cast<long>(*it));
      if (fds[0].revents != 0) {
        utils::UniqueFd in(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!in.valid()) continue;
        ++accepted_;
        utils::UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in target = Loopback(target_port_);
        if (out.valid() && ::connect(out.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
          pairs.push_back(Pair{std::move(in), std::move(out), false});
        }
      }
    }
  }

  const int target_port_;
  int port_ = 0;
  utils::UniqueFd listen_, wake_read_, wake_write_;
  std::atomic<bool> stop_{false}, freeze_{false};
  std::atomic<int> accepted_{0}, client_writes_{0};
  std::thread thread_;
};

}  // namespace siteagent::testing
