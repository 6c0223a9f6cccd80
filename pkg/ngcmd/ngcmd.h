// The nginx command runner: `nginx -t` and `nginx -s reload`, judged by exit
// status and output (see process.h for how nginx is run and the time-out).
// Each call writes one DEBUG line with nginx's output through the "ngcmd"
// logger. A failed run gives "<output>: <run error>"; a test without both
// success phrases gives "nginx conf test error: <output>"; a reload that
// printed a line at [error] or above, or a line without an nginx level,
// gives "nginx conf reload error: <output>" (see output.h); its [warn] lines
// are logged at WARN.
//
// ReloadAndConfirm is the reload of the one-shot command: with a
// confirmer, the reload signal sent only to a process checked to be nginx's
// master, then the wait until it has started new worker processes
// (confirm.h); without one, the run above. TestAndReload is the step that applies the
// site files: with a confirmer it signals nginx's master itself instead of
// running `nginx -s reload` (which parses the whole configuration again
// only to send that signal), and with NginxTest::kOnRefusal it lets the
// master's reload be the test.
// Every run is reported to the metrics sink (lib/metrics).
// Called from one thread at a time; holds no state but the confirmer's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace siteagent::ngcmd {

// How long one nginx run may take before it is killed, unless configured.
inline constexpr std::chrono::seconds kDefaultNginxTimeout{120};

class ReloadConfirmer;
class StopDeadline;  // process.h

// When TestAndReload runs `nginx -t`.
enum class NginxTest {
  kAlways,     // before every reload
  kOnRefusal,  // only when the master did not take the reload, for nginx's own reason
};
// "always", "on_refusal": the setting's values.
std::string NginxTestName(NginxTest mode);
bool ParseNginxTest(std::string_view name, NginxTest* mode);

struct Options {
  std::string program = "nginx";                        // looked up in PATH
  std::chrono::seconds timeout = kDefaultNginxTimeout;  // a run that takes longer is killed
  // Confirms that nginx applied a reload; without one, the reload run alone
  // is judged.
  std::shared_ptr<ReloadConfirmer> confirmer;
  // The daemon's stop deadline, if any (not owned): cuts runs short.
  const StopDeadline* stop = nullptr;
  NginxTest nginx_test = NginxTest::kAlways;
};

// What became of a TestAndReload that failed.
struct ApplyOutcome {
  // The reload signal may have reached nginx.
  bool signalled = false;
  // The master refused the reload and runs what it ran before the signal:
  // once the files are put back, no reload is needed to match them.
  bool master_kept_old = false;
};

errors::Error NginxConfTest(const Options& options = {});
errors::Error NginxConfReload(const Options& options = {});

// With options.confirmer: ReloadConfirmer::Signal and After (nothing is
// signalled when the pid file names no process, or one that is not nginx's
// master); without: NginxConfReload. *signalled (when given) tells whether
// the reload signal may have reached nginx.
errors::Error ReloadAndConfirm(const Options& options, bool* signalled = nullptr);

// Applies the configuration on disk. Without a confirmer: `nginx -t`, then
// `nginx -s reload`. With one, and NginxTest::kAlways (or while the
// master's error log is not a readable file, or no master runs): `nginx -t`,
// then SIGHUP to nginx's master (ReloadConfirmer::Signal), confirmed. With
// NginxTest::kOnRefusal: the signal and its confirmation alone; when the
// reload is not confirmed, `nginx -t` runs once on the same files and its
// error, when it fails, is the answer (else the master's reason), and
// outcome->master_kept_old tells whether the master refused (see
// ReloadConfirmer::After). The first error.
//
// Its kind tells who refused: the test (kExited, or kOther for a test
// without its success phrases), the master (kMasterRefused), or nobody that
// saw the configuration: no master (kNoMaster, also for `nginx -s reload`
// exiting non-zero), a process that is not the master (kNotMaster), a reload
// not confirmed (kNotConfirmed), nginx not started or out of time
// (kNotStarted, kSignalled, kTimedOut, kStopped).
errors::Error TestAndReload(const Options& options, ApplyOutcome* outcome);

}  // namespace siteagent::ngcmd
