// Test support: a stand-in for the nginx executable. A small /bin/sh script in
// a private temp dir answers `-t` and `-s reload` with the output and exit
// status the test sets, appends each call's arguments to a call log, and can
// refuse the test while a given text is in one of the site files
// (<site dir>/IF_backend_*), the way nginx refuses a bad site file.
//
// With StartMaster() it also plays the running nginx for the reload
// confirmation: a pid file, an error log and a master whose worker
// generation grows with every reload that the master accepts, whether from
// `nginx -s reload` or a SIGHUP sent to it (logged as the call "HUP"); the
// master refuses a reload (an [emerg] bind() line in its log, no new
// workers) while a given text is in a site file.
// Not thread-safe; one per test.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ngcmd/confirm.h"
#include "pkg/ngcmd/ngcmd.h"
#include "pkg/ngcmd/process.h"
#include "tests/support/temp_dir.h"

namespace siteagent::testing {

class FakeNginx {
 public:
  FakeNginx() {
    WriteFile(path(), R"SH(#!/bin/sh
d="${0%/*}"
echo "$*" >> "$d/calls"
if [ "$1" = "-t" ]; then k=test; elif [ "$1" = "-V" ]; then k=version; else k=reload; fi
if [ "$1" = "HUP" ]; then k=hup; fi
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
if { [ "$k" = reload ] || [ "$k" = hup ]; } && [ "$rc" = 0 ] && [ -f "$d/nginx.pid" ]; then
  if [ -f "$d/master_refuse_marker" ] && grep -qsF -- "$(cat "$d/master_refuse_marker")" "$(cat "$d/site_dir")"/IF_backend_*; then
    echo "2026/12/16 20:34:35 [emerg] 4242#4242: bind() to 0.0.0.0:8080 failed (98: Address already in use)" >> "$d/error.log"
    echo "2026/12/16 20:34:36 [emerg] 4242#4242: bind() to 0.0.0.0:8080 failed (98: Address already in use)" >> "$d/error.log"
    echo "2026/12/16 20:34:36 [emerg] 4242#4242: still could not bind()" >> "$d/error.log"
  else
    echo x >> "$d/generations"
  fi
fi
exit "$rc"
)SH");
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
    o.confirmer = confirmer_;
    return o;
  }

  // From now on reloads are confirmed against a master (pid 4242) whose
  // workers are 5000 + the number of reloads it accepted.
  void StartMaster(std::chrono::milliseconds confirm_timeout = std::chrono::milliseconds(300)) {
    WriteFile(dir_ / "nginx.pid", "4242\n");
    WriteFile(dir_ / "error.log", "");
    WriteFile(dir_ / "generations", "");
    ngcmd::NginxPaths paths{dir_ / "nginx.pid", dir_ / "error.log"};
    confirmer_ = std::make_shared<ngcmd::ReloadConfirmer>(
        [paths](ngcmd::NginxPaths* out) {
          *out = paths;
          return errors::Error{};
        },
        std::make_shared<Processes>(path(), dir_ / "nginx.pid", dir_ / "generations"),
        std::make_shared<ngcmd::FileLogReader>(), confirm_timeout, std::chrono::milliseconds(2));
  }

  // nginx is not running: no pid file, and `nginx -s reload` fails as
  // nginx's own does.
  void StopMaster() {
    std::remove((dir_ / "nginx.pid").c_str());
    SetReload("nginx: [error] open() \"/run/nginx.pid\" failed (2: No such file or directory)\n", 1);
  }

  // Puts `text` in the master's pid file (StopMaster removes it): an empty
  // file, or another pid, is a master that does not run.
  void SetPidFile(const std::string& text) { WriteFile(dir_ / "nginx.pid", text); }

  // The master refuses every reload while `marker` appears in a site file.
  void MasterRefusesWhileSiteHas(const std::string& site_dir, const std::string& marker) {
    WriteFile(dir_ / "site_dir", site_dir + "\n");
    WriteFile(dir_ / "master_refuse_marker", marker);
  }

  std::string ErrorLog() const { return ReadFile(dir_ / "error.log"); }
  // The reloads the master accepted.
  size_t Generations() const { return ReadFile(dir_ / "generations").size() / 2; }

  void SetTest(const std::string& output, int status) { Set("test", output, status); }
  void SetReload(const std::string& output, int status) { Set("reload", output, status); }

  // The test fails while `marker` appears in a site file of `site_dir`.
  void RefuseWhileSiteHas(const std::string& site_dir, const std::string& marker) {
    WriteFile(dir_ / "site_dir", site_dir + "\n");
    WriteFile(dir_ / "refuse_marker", marker + "\n");
  }

  // The arguments of every call so far ("-t", "-s reload", "HUP" for a
  // signal to the master), oldest first.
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

  // The master of the pid file and its workers, one per accepted reload
  // (the workers of older generations have finished).
  class Processes : public ngcmd::ProcessTable {
   public:
    Processes(std::string program, std::string pid_file, std::string generations)
        : program_(std::move(program)), pid_file_(std::move(pid_file)), generations_(std::move(generations)) {}
    std::optional<std::vector<ngcmd::Process>> ChildrenOf(pid_t pid) override {
      if (!Running(pid)) return std::nullopt;
      const auto n = static_cast<pid_t>(ReadFile(generations_).size() / 2);
      return std::vector<ngcmd::Process>{{5000 + n, "nginx: worker process"},
                                         {4300, "nginx: cache manager process"}};
    }
    std::optional<ngcmd::ProcessInfo> Describe(pid_t pid) override {
      if (!Running(pid)) return std::nullopt;
      return ngcmd::ProcessInfo{0, "nginx: master process nginx", {}};
    }
    std::expected<std::unique_ptr<ngcmd::ProcessHandle>, errors::Error> Open(pid_t pid) override {
      if (!Running(pid)) return std::unexpected(errors::New(errors::Kind::kNoMaster, "no such process"));
      return std::make_unique<Master>(program_);
    }

   private:
    // A SIGHUP runs the script as "HUP": the master's reload.
    class Master : public ngcmd::ProcessHandle {
     public:
      explicit Master(std::string program) : program_(std::move(program)) {}
      errors::Error Signal(int) override {
        std::string out;
        return ngcmd::Run(program_, {"HUP"}, {}, &out);
      }

     private:
      std::string program_;
    };
    bool Running(pid_t pid) const { return pid == 4242 && !ReadFile(pid_file_).empty(); }

    std::string program_;
    std::string pid_file_;
    std::string generations_;
  };

  TempDir dir_;
  std::shared_ptr<ngcmd::ReloadConfirmer> confirmer_;
};

}  // namespace siteagent::testing
