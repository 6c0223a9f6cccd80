#include "pkg/ngcmd/ngcmd.h"

#include <string_view>
#include <vector>

#include "lib/health/health.h"
#include "lib/log/log.h"
#include "lib/metrics/metrics.h"
#include "pkg/ngcmd/confirm.h"
#include "pkg/ngcmd/output.h"
#include "pkg/ngcmd/process.h"

namespace siteagent::ngcmd {
namespace {

log::Logger* const logger = log::GetLogger("ngcmd");

// Runs nginx and reports the run to the metrics sink: ok, failed (did not
// start, exited non-zero or died) or timeout (killed at its time limit or
// by a stop).
errors::Error RunNginx(const Options& options, const std::vector<std::string>& args, std::string* out) {
  RunOptions run;
  run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  run.stop = options.stop;
  const auto start = std::chrono::steady_clock::now();
  // A run within its time limit counts as a beat of the calling thread.
  health::Stream().Allow(options.timeout);
  errors::Error err = Run(options.program, args, run, out);
  health::Stream().Beat();
  const auto end = std::chrono::steady_clock::now();
  const bool cut = err.kind() == errors::Kind::kTimedOut || err.kind() == errors::Kind::kStopped;
  metrics::NginxResult result = metrics::NginxResult::kOk;
  if (err) result = cut ? metrics::NginxResult::kTimeout : metrics::NginxResult::kFailed;
  const metrics::Seconds took = end - start;
  metrics::Current().NginxRun(args.front() == "-t" ? metrics::NginxCommand::kTest : metrics::NginxCommand::kReload,
                              result, took);
  return err;
}

}  // namespace

std::string NginxTestName(NginxTest mode) { return mode == NginxTest::kOnRefusal ? "on_refusal" : "always"; }

bool ParseNginxTest(std::string_view name, NginxTest* mode) {
  for (NginxTest m : {NginxTest::kAlways, NginxTest::kOnRefusal}) {
    if (name == NginxTestName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

errors::Error NginxConfTest(const Options& options) {
  std::string out;
  errors::Error err = RunNginx(options, {"-t"}, &out);
  logger->Debugf("nginx -t output: {}", out);
  if (err) return errors::Wrap(err, out);
  if (out.find("syntax is ok") != std::string::npos && out.find("test is successful") != std::string::npos) {
    // Its warnings, which a reload of the same files would give too.
    for (const auto& warning : ClassifyReloadOutput(out).warnings) logger->Warnf("{}", warning);
    return {};
  }
  return errors::New("nginx conf test error: " + out);
}

namespace {

errors::Error RunReload(const Options& options, bool* signalled) {
  std::string out;
  errors::Error err = RunNginx(options, {"-s", "reload"}, &out);
  logger->Debugf("nginx -s reload output: {}", out);
  if (err) {
    // A start failure or a non-zero exit: nginx sent no signal (no pid
    // file, no such process). A time-out or a death by signal may have.
    *signalled = err.kind() != errors::Kind::kNotStarted && err.kind() != errors::Kind::kExited;
    // A non-zero exit: it found no master to signal.
    if (err.kind() == errors::Kind::kExited) return errors::WithKind(errors::Wrap(err, out), errors::Kind::kNoMaster);
    return errors::Wrap(err, out);
  }
  *signalled = true;
  const ReloadOutput verdict = ClassifyReloadOutput(out);
  for (const auto& warning : verdict.warnings) logger->Warnf("{}", warning);
  if (!verdict.failed) return {};
  // The signal may have gone out; what nginx runs now is not known.
  return errors::New(errors::Kind::kNotConfirmed, "nginx conf reload error: " + out);
}

}  // namespace

errors::Error NginxConfReload(const Options& options) {
  bool signalled = false;
  errors::Error err = RunReload(options, &signalled);
  if (err.ok()) metrics::Current().ChangeApplied();
  return err;
}

errors::Error ReloadAndConfirm(const Options& options, bool* signalled) {
  bool sent = false;
  if (!options.confirmer) {
    errors::Error err = RunReload(options, &sent);
    if (signalled) *signalled = sent;
    if (err.ok()) metrics::Current().ChangeApplied();
    return err;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const ReloadSnapshot before = options.confirmer->Before();
  const auto snapshot_taken = Clock::now();
  // Only a process checked to be nginx's master is signalled.
  errors::Error err = options.confirmer->Signal(before);
  if (signalled) *signalled = err.ok();
  if (err) return err;
  const auto signal_sent = Clock::now();
  err = options.confirmer->After(before);
  if (err.ok()) {
    metrics::Current().ChangeApplied();
    auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    logger->Debugf("nginx reload confirmed: new worker processes {} us after the signal, snapshot {} us",
                   us(Clock::now() - signal_sent), us(snapshot_taken - start));
  }
  return err;
}

errors::Error TestAndReload(const Options& options, ApplyOutcome* outcome) {
  *outcome = {};
  if (!options.confirmer) {
    if (errors::Error err = NginxConfTest(options)) return err;
    return ReloadAndConfirm(options, &outcome->signalled);
  }
  using Clock = std::chrono::steady_clock;
  ReloadConfirmer& confirmer = *options.confirmer;
  // The master's refusal can be read only from a log file; without a
  // master the test gives nginx's reason first, as before.
  const bool test_first = options.nginx_test == NginxTest::kAlways;
  if (test_first) {
    if (errors::Error err = NginxConfTest(options)) return err;
  }
  const ReloadSnapshot before = confirmer.Before();
  const bool master_tests = !test_first && !before.problem && before.log_size.has_value();
  if (!test_first && !master_tests) {
    if (errors::Error err = NginxConfTest(options)) return err;
  }
  // The signal and its confirmation count as the reload run in the metrics.
  const auto start = Clock::now();
  bool kept_old = false;
  errors::Error err = confirmer.Signal(before);
  if (err.ok()) {
    outcome->signalled = true;
    err = confirmer.After(before, &kept_old);
  }
  metrics::Current().NginxRun(metrics::NginxCommand::kReload,
                              err.ok() ? metrics::NginxResult::kOk : metrics::NginxResult::kFailed,
                              Clock::now() - start);
  if (!outcome->signalled) {
    if (master_tests) {
      if (errors::Error test = NginxConfTest(options)) return test;
    }
    return err;
  }
  if (err.ok()) {
    metrics::Current().ChangeApplied();
    logger->Debugf("nginx reload confirmed: new worker processes {} us after the signal",
                   std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    return {};
  }
  if (!master_tests) return err;
  outcome->master_kept_old = kept_old;
  // nginx's own reason, as `nginx -t` gives it, when the test refuses too.
  if (errors::Error test = NginxConfTest(options)) return test;
  return err;
}

}  // namespace siteagent::ngcmd
