// Test support: what this process holds now, to compare before and after a
// test: its open descriptors, and its threads of a given name (as set with
// pthread_setname_np, read from /proc/self/task/*/comm).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace siteagent::testing {

// The "socket:[<inode>]" names of sockets that no connection uses any
// more: TCP sockets whose peer has closed the connection while this side
// has not (CLOSE_WAIT), and sockets in no table of /proc/self/net (a TCP
// socket never connected, or closed). gRPC leaves such a client socket
// behind, never polled again, when a call is cancelled while its channel is
// still connecting: a leak of gRPC's, not of the code under test.
inline std::set<std::string> DeadSockets() {
  std::set<std::string> listed, closed;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6", "/proc/self/net/udp", "/proc/self/net/udp6",
                            "/proc/self/net/unix"}) {
    const bool unix_table = std::string(table).ends_with("unix");
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; fields >> field;) f.push_back(field);
      // unix: Num RefCount Protocol Flags Type St Inode [Path]; inet: ... st ... inode (the tenth).
      const size_t inode_at = unix_table ? 6 : 9;
      if (f.size() <= inode_at) continue;
      const std::string name = "socket:[" + f[inode_at] + "]";
      listed.insert(name);
      if (!unix_table && f[3] == "08") closed.insert(name);
    }
  }
  std::set<std::string> out = closed;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
      const std::string name = target;
      if (name.starts_with("socket:[") && !listed.contains(name)) out.insert(name);
    }
    ::closedir(d);
  }
  return out;
}

// The open descriptors; `except_dead_sockets`: not counting those of
// DeadSockets.
inline size_t OpenDescriptors(bool except_dead_sockets = false) {
  const std::set<std::string> closed = except_dead_sockets ? DeadSockets() : std::set<std::string>();
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (!closed.empty() && ::readlink(path.c_str(), target, sizeof target - 1) > 0 && closed.contains(target)) {
        continue;
      }
      ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the listing's own
}

// The open descriptors once they are at most `n`, or when `bound` has
// passed: other parts of the process (gRPC's own threads, a test before)
// may close theirs a little later.
inline size_t OpenDescriptorsSettled(size_t n, std::chrono::milliseconds bound, bool except_dead_sockets = false) {
  const auto until = std::chrono::steady_clock::now() + bound;
  size_t now = OpenDescriptors(except_dead_sockets);
  while (now > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = OpenDescriptors(except_dead_sockets);
  }
  return now;
}

inline size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string got;
      if (std::getline(comm, got) && got == name) ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace siteagent::testing
