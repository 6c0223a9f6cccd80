// Test support: a stand-in for the nginx executable. A small /bin/sh script in
// a private temp dir answers `-t` and `-s reload` with the output and exit
// status the test sets, appends each call's arguments to a call log, and can
// refuse the test while a given text is in one of the site files
// (<site dir>/IF_backend_*), the way nginx refuses a bad site file.
// Not thread-safe; one per test.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pkg/ngcmd/ngcmd.h"
#include "tests/support/temp_dir.h"

namespace siteagent::testing {

class FakeNginx {
 public:
  FakeNginx() {
    WriteFile(path(), R"(#!/bin/sh
d="${0%/*}"
echo "$*" >> "$d/calls"
if [ "$1" = "-t" ]; then k=test; else k=reload; fi
if [ "$k" = test ] && [ -f "$d/refuse_marker" ]; then
  read -r marker < "$d/refuse_marker"
  read -r sitedir < "$d/site_dir"
  if grep -qsF -- "$marker" "$sitedir"/IF_backend_*; then
    echo "nginx: [emerg] unknown directive \"$marker\""
    echo "nginx: configuration file /etc/nginx/nginx.conf test failed"
    exit 1
  fi
fi
if [ -f "$d/$k.out" ]; then cat "$d/$k.out"; fi
rc=0
if [ -f "$d/$k.rc" ]; then read -r rc < "$d/$k.rc"; fi
exit "$rc"
)");
    ::chmod(path().c_str(), 0755);
    SetTest(
        "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
        "nginx: configuration file /etc/nginx/nginx.conf test is successful\n",
        0);
    SetReload("", 0);
  }

  std::string path() const { return dir_ / "nginx"; }

  ngcmd::Options options() const {
    ngcmd::Options o;
    o.program = path();
    o.timeout = std::chrono::seconds(30);
    return o;
  }

  void SetTest(const std::string& output, int status) { Set("test", output, status); }
  void SetReload(const std::string& output, int status) { Set("reload", output, status); }

  // The test fails while `marker` appears in a site file of `site_dir`.
  void RefuseWhileSiteHas(const std::string& site_dir, const std::string& marker) {
    WriteFile(dir_ / "site_dir", site_dir + "\n");
    WriteFile(dir_ / "refuse_marker", marker + "\n");
  }

  // The arguments of every call so far ("-t", "-s reload"), oldest first.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::string all = ReadFile(dir_ / "calls");
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      calls.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return calls;
  }
  void ClearCalls() { WriteFile(dir_ / "calls", ""); }

 private:
  void Set(const std::string& kind, const std::string& output, int status) {
    WriteFile(dir_ / (kind + ".out"), output);
    WriteFile(dir_ / (kind + ".rc"), std::to_string(status) + "\n");
  }

  TempDir dir_;
};

}  // namespace siteagent::testing
