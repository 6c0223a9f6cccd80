/*
 * Serves the operator's pages and reads the test hooks. MasterProbe turns nginx's pid file into a
 * checked master pid, or into a reason why none runs. StatusPage and ReadyPage combine that result
 * with the StatusModel, and HealthPage reports stuck heartbeats. ServeStatus puts StatusPage on a
 * unix socket. ApplyTestHooks and DriftSchedule read numeric environment variables through
 * TestNumber.
 */
#include "app/ops.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "lib/health/health.h"
#include "utils/file.h"
#include "utils/text.h"

namespace siteagent::app {
namespace {

// A test hook's number in [lo, hi], else 0.
int TestNumber(const char* name, int lo, int hi) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  const std::string_view view(text);
  int n = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), n);
  // A missing variable, trailing text, overflow or an out-of-range value all give 0. For example,
  // "30s" or "0" against the range [1, 30] yields 0.
  if (ec != std::errc() || end != view.data() + view.size() || n < lo || n > hi) return 0;
  return n;
}

exporter::HttpResponse Text(unsigned status, std::string body) {
  return {.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(body)};
}

}  // namespace

pid_t MasterProbe::Find(std::string* why) {
  // Only one Find runs at a time, because the same probe serves both /readyz and /status.
  std::lock_guard lock(mu_);
  ngcmd::NginxPaths paths;
  if (errors::Error err = paths_.Get(&paths)) {
    if (why) *why = fmt::format("nginx's pid file is not known: {}", err);
    return 0;
  }
  std::string text;
  if (errors::Error err = utils::ReadFile(paths.pid_file, &text)) {
    if (why) *why = fmt::format("nginx's master is not running: {}", err);
    return 0;
  }
  // Trims whitespace, such as the file's trailing newline, because the digits must then fill the
  // rest of the text.
  const std::string_view digits = utils::TrimSpace(text);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    if (why) *why = fmt::format("nginx's master is not running: no pid in {}", paths.pid_file);
    return 0;
  }
  // Root, nginx's master title and a worker, as a reload checks it.
  const std::optional<ngcmd::ProcessInfo> info = processes_.Describe(pid);
  std::optional<std::vector<ngcmd::Process>> children = processes_.ChildrenHint(pid);
  // ChildrenOf is called only when ChildrenHint gives no answer.
  if (!children) children = processes_.ChildrenOf(pid);
  // A process that cannot be described, or whose children cannot be listed, counts as gone.
  // Otherwise an empty reason means the process is the master.
  const std::string not_master = !info || !children ? "it is gone" : ngcmd::NotMasterBecause(*info, *children);
  if (!not_master.empty()) {
    if (why) *why = fmt::format("nginx's master is not running: process {} of {}: {}", pid, paths.pid_file, not_master);
    return 0;
  }
  return pid;
}

exporter::HttpResponse StatusPage::Get() {
  const auto snapshot = model_->snapshot();
  const auto drift = model_->drift();
  return {.status = 200,
          .content_type = "application/json",
          .body = controller::StatusJson(*snapshot, drift.get(), model_->stream(), master_->Find())};
}

exporter::HttpResponse HealthPage::Get() {
  // Test hook, re-read on every request. It holds a heartbeat only while the file's trimmed
  // content equals that heartbeat's name, and releases the other heartbeat.
  if (const char* path = std::getenv("SITEAGENT_TEST_HOLD_HEARTBEAT_FILE"); path != nullptr) {
    std::string held;
    (void)utils::ReadFile(path, &held);
    for (health::Heartbeat* beat : {&health::Stream(), &health::Schedule()}) {
      beat->Hold(utils::TrimSpace(held) == beat->name());
    }
  }
  const std::vector<std::string> stuck = health::Stuck();
  if (stuck.empty()) return Text(200, "ok\n");
  std::string body = "stuck:";
  for (const std::string& s : stuck) body += " " + s;
  // For example, two stuck heartbeats named a and b give 503 with the body "stuck: a b".
  return Text(503, body + "\n");
}

exporter::HttpResponse ReadyPage::Get() {
  std::string reasons;
  std::string why;
  // Each failing check adds its own line, so a 503 can list both reasons.
  if (master_->Find(&why) == 0) reasons += why + "\n";
  if (model_->snapshot()->out_of_step) {
    reasons += "the site files on disk and the running nginx may differ (a reload was not confirmed)\n";
  }
  if (reasons.empty()) return Text(200, "ready\n");
  return Text(503, reasons);
}

errors::Error ServeStatus(const std::string& path, const controller::StatusModel* model, MasterProbe* master) {
  // A directory is made only when the path has a slash after its first character, so /x.sock makes
  // none.
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);  // an existing one is left as it is
  }
  auto listener = exporter::ListenUnix(path);
  if (!listener) return errors::Wrap(listener.error(), "status_socket");
  auto server = exporter::HttpServer::Start(std::move(*listener), {{"/status", new StatusPage(model, master)}}, {});
  if (!server) return server.error();
  (void)server->release();  // serves until the process ends
  return {};
}

void ApplyTestHooks() {
  // The same bound, from 1 to 600000 ms, goes to both heartbeats. Without the variable, the bounds
  // stay as they are.
  if (int ms = TestNumber("SITEAGENT_TEST_HEARTBEAT_BOUND_MS", 1, 600000)) {
    health::Stream().set_bound(std::chrono::milliseconds(ms));
    health::Schedule().set_bound(std::chrono::milliseconds(ms));
  }
}

std::string DriftSchedule() {
  const int every = TestNumber("SITEAGENT_TEST_DRIFT_EVERY_S", 1, 30);
  // SITEAGENT_TEST_DRIFT_EVERY_S=5 gives "@every 5s"; an unset or invalid value gives the 30 s
  // default.
  return fmt::format("@every {}s", every != 0 ? every : 30);
}

}  // namespace siteagent::app
