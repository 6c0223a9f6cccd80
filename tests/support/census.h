// Test support: what this process holds now, to compare before and after a
// test: its open descriptors, and its threads of a given name (as set with
// pthread_setname_np, read from /proc/self/task/*/comm).
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace siteagent::testing {

inline size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the listing's own
}

// The open descriptors once they are at most `n`, or when `bound` has
// passed: other parts of the process (gRPC's own threads, a test before)
// may close theirs a little later.
inline size_t OpenDescriptorsSettled(size_t n, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  size_t now = OpenDescriptors();
  while (now > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = OpenDescriptors();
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
