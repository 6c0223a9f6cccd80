// Test support: loopback ports for servers that tests start.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <set>

#include "utils/fd.h"

namespace siteagent::testing {

// A TCP port that nothing listens on, on every address. Picked below the
// kernel's ephemeral range (32768 and up by default), so that no outgoing
// connection takes it between this check and its use. A port is handed out
// once per process, so that a test's servers never share one. 0 when none
// is found.
inline int FreePort() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  static std::set<int> handed_out;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    if (handed_out.contains(port)) continue;
    utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      handed_out.insert(port);
      return port;
    }
  }
  return 0;
}

}  // namespace siteagent::testing
