// Test support: what this process holds now, to compare before and after a
// test: its open descriptors, and its threads of a given name (as set with
// pthread_setname_np, read from /proc/self/task/*/comm).
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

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
