// The nginx command runner: `nginx -t` and `nginx -s reload`, judged by exit
// status and output (see process.h for how nginx is run and the time-out).
// Each call writes one DEBUG line with nginx's output through the "ngcmd"
// logger. A failed run gives "<output>: <run error>"; a test without both
// success phrases gives "nginx conf test error: <output>"; a reload that
// printed a line at [error] or above, or a line without an nginx level,
// gives "nginx conf reload error: <output>" (see output.h); its [warn] lines
// are logged at WARN.
//
// ReloadAndConfirm is the reload the rest of the agent uses: the run above,
// then, with a confirmer, the wait until the running nginx has started new
// worker processes (confirm.h).
// Every run is reported to the metrics sink (lib/metrics).
// Called from one thread at a time; holds no state but the confirmer's.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/errors/errors.h"

namespace siteagent::ngcmd {

// How long one nginx run may take before it is killed, unless configured.
inline constexpr std::chrono::seconds kDefaultNginxTimeout{120};

class ReloadConfirmer;
class StopDeadline;  // process.h

struct Options {
  std::string program = "nginx";                        // looked up in PATH
  std::chrono::seconds timeout = kDefaultNginxTimeout;  // a run that takes longer is killed
  // Confirms that nginx applied a reload; without one, the reload run alone
  // is judged.
  std::shared_ptr<ReloadConfirmer> confirmer;
  // The daemon's stop deadline, if any (not owned): cuts runs short.
  const StopDeadline* stop = nullptr;
};

errors::Error NginxConfTest(const Options& options = {});
errors::Error NginxConfReload(const Options& options = {});

// NginxConfReload, confirmed by options.confirmer when there is one.
// *signalled (when given) tells whether the reload signal may have reached
// nginx: false only when `nginx -s reload` could not run or exited non-zero.
errors::Error ReloadAndConfirm(const Options& options, bool* signalled = nullptr);

}  // namespace siteagent::ngcmd
