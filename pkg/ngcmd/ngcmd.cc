#include "pkg/ngcmd/ngcmd.h"

#include <string_view>
#include <vector>

#include "lib/log/log.h"
#include "lib/metrics/metrics.h"
#include "pkg/ngcmd/process.h"

namespace siteagent::ngcmd {
namespace {

log::Logger* const logger = log::GetLogger("ngcmd");

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// "2026/12/16 20:34:35 " as nginx's error log starts its lines.
bool HasLogTimestamp(std::string_view line) {
  if (line.size() < 20) return false;
  return IsDigits(line.substr(0, 4)) && line[4] == '/' && IsDigits(line.substr(5, 2)) && line[7] == '/' &&
         IsDigits(line.substr(8, 2)) && line[10] == ' ' && IsDigits(line.substr(11, 2)) && line[13] == ':' &&
         IsDigits(line.substr(14, 2)) && line[16] == ':' && IsDigits(line.substr(17, 2)) && line[19] == ' ';
}

// A line that nginx wrote at notice level: "<date> <time> [notice] ..." from
// its error log, or "nginx: [notice] ..." from before the log is open.
bool IsNoticeLine(std::string_view line) {
  static constexpr std::string_view kTag = "[notice] ";
  if (line.starts_with("nginx: ")) return line.substr(7).starts_with(kTag);
  return HasLogTimestamp(line) && line.substr(20).starts_with(kTag);
}

// The output less the lines at notice level. nginx built with its error log
// on stderr (Debian's) reports "signal process started" on every reload.
std::string WithoutNoticeLines(std::string_view out) {
  std::string rest;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    std::string_view with_nl = nl == std::string_view::npos ? out : out.substr(0, nl + 1);
    if (!IsNoticeLine(line)) rest += with_nl;
    out.remove_prefix(with_nl.size());
  }
  return rest;
}

// Runs nginx and reports the run to the metrics sink: ok, failed (did not
// start, exited non-zero or died) or timeout (killed at its time limit).
errors::Error RunNginx(const Options& options, const std::vector<std::string>& args, std::string* out) {
  RunOptions run;
  run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  run.stop = options.stop;
  const auto start = std::chrono::steady_clock::now();
  errors::Error err = Run(options.program, args, run, out);
  const auto end = std::chrono::steady_clock::now();
  const bool cut = end - start >= run.timeout || (options.stop != nullptr && end >= options.stop->at());
  metrics::NginxResult result = metrics::NginxResult::kOk;
  if (err) result = cut ? metrics::NginxResult::kTimeout : metrics::NginxResult::kFailed;
  const metrics::Seconds took = end - start;
  metrics::Current().NginxRun(args.front() == "-t" ? metrics::NginxCommand::kTest : metrics::NginxCommand::kReload,
                              result, took);
  return err;
}

}  // namespace

errors::Error NginxConfTest(const Options& options) {
  std::string out;
  errors::Error err = RunNginx(options, {"-t"}, &out);
  logger->Debugf("nginx -t output: {}", out);
  if (err) return errors::Wrap(err, out);
  if (out.find("syntax is ok") != std::string::npos && out.find("test is successful") != std::string::npos) {
    return {};
  }
  return errors::New("nginx conf test error: " + out);
}

errors::Error NginxConfReload(const Options& options) {
  std::string out;
  errors::Error err = RunNginx(options, {"-s", "reload"}, &out);
  logger->Debugf("nginx -s reload output: {}", out);
  if (err) return errors::Wrap(err, out);
  if (WithoutNoticeLines(out).empty()) return {};
  return errors::New("nginx conf reload error: " + out);
}

}  // namespace siteagent::ngcmd
