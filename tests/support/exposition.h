// Test support: reading what the daemon's web servers and tools print, for
// tests that check them from outside (a metrics exposition, a command's
// output).
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace siteagent::testing {

// The value of one series ("name" or "name{labels}", labels as the
// exporter orders them) in a text exposition; NaN when it is missing.
inline double SeriesValue(const std::string& text, const std::string& series) {
  const std::string head = series + " ";
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (text.compare(start, head.size(), head) == 0) {
      return std::strtod(text.c_str() + start + head.size(), nullptr);
    }
    start = nl + 1;
  }
  return std::nan("");
}

// Runs `command` with /bin/sh; its standard output (with 2>&1 in the
// command, its errors too) in *out. True when it exits with status 0.
inline bool RunShell(const std::string& command, std::string* out) {
  out->clear();
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  return ::pclose(p) == 0;
}

}  // namespace siteagent::testing
