// The nginx command runner: `nginx -t` and `nginx -s reload`, judged by exit
// status and output. Called from one thread at a time.
#pragma once

#include <chrono>
#include <string>

#include "lib/errors/errors.h"

namespace siteagent::ngcmd {

struct Options {
  std::string program = "nginx";          // looked up in PATH
  std::chrono::seconds timeout{120};      // a run that takes longer is killed
};

errors::Error NginxConfTest(const Options& options = {});
errors::Error NginxConfReload(const Options& options = {});

}  // namespace siteagent::ngcmd
