// The nginx command runner: `nginx -t` and `nginx -s reload`, judged by exit
// status and output (see process.h for how nginx is run and the time-out).
// Each call writes one DEBUG line with nginx's output through the "ngcmd"
// logger. A failed run gives "<output>: <run error>"; a test without both
// success phrases gives "nginx conf test error: <output>"; a reload that
// printed anything but lines at notice level ("... [notice] ...: signal
// process started", which nginx logging to stderr prints on every reload)
// gives "nginx conf reload error: <output>". Every run is reported to the
// metrics sink (lib/metrics).
// Called from one thread at a time; holds no state.
#pragma once

#include <chrono>
#include <string>

#include "lib/errors/errors.h"

namespace siteagent::ngcmd {

// How long one nginx run may take before it is killed, unless configured.
inline constexpr std::chrono::seconds kDefaultNginxTimeout{120};

class StopDeadline;  // process.h

struct Options {
  std::string program = "nginx";                   // looked up in PATH
  std::chrono::seconds timeout = kDefaultNginxTimeout;  // a run that takes longer is killed
  const StopDeadline* stop = nullptr;              // the daemon's stop deadline, if any (not owned)
};

errors::Error NginxConfTest(const Options& options = {});
errors::Error NginxConfReload(const Options& options = {});

}  // namespace siteagent::ngcmd
