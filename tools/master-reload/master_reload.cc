// master-reload: times the reload of the running nginx's master the way the
// agent applies and confirms one (ngcmd::ReloadConfirmer): a snapshot of the
// master's workers, then, timed, SIGHUP to the master and the wait until a
// new worker generation runs and no old worker takes connections. The same
// code, the same conditions and the same polling as the agent, so that
// tools/bench-reload --compare sets the agent's times against this one.
//
//   master-reload [--runs N] [--nginx PROGRAM]
//
// Prints one line per run: the seconds from the signal to the confirmation.
// Exits 1, saying why on stderr, when a reload is not confirmed. nginx's
// paths come from `nginx -V` and its nginx.conf, as in the agent; PROGRAM
// defaults to "nginx", looked up in PATH.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/ngcmd/confirm.h"
#include "pkg/ngcmd/ngcmd.h"

int main(int argc, char** argv) {
  using namespace siteagent;
  int runs = 1;
  ngcmd::Options nginx;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--nginx" && i + 1 < argc) {
      nginx.program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: master-reload [--runs N] [--nginx PROGRAM]\n");
      return 2;
    }
  }
  auto confirmer = ngcmd::ReloadConfirmer::ForHost(nginx, std::chrono::seconds(30));
  confirmer->LearnPaths();
  for (int run = 0; run < runs; ++run) {
    const ngcmd::ReloadSnapshot before = confirmer->Before();
    const auto start = std::chrono::steady_clock::now();
    errors::Error err = confirmer->Signal(before);
    if (!err) err = confirmer->After(before);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (err) {
      std::fprintf(stderr, "master-reload: %s\n", err.message().c_str());
      return 1;
    }
    std::printf("%.6f\n", took.count());
    std::fflush(stdout);
  }
  return 0;
}
