#include "app/daemon.h"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/command_line.h"
#include "app/loop.h"
#include "app/ops.h"
#include "app/version.h"
#include "build_info.h"
#include "controller/controller.h"
#include "controller/drift.h"
#include "controller/status.h"
#include "controller/grpc_log.h"
#include "lib/flag/flag.h"
#include "lib/health/health.h"
#include "lib/log/log.h"
#include "lib/metrics/metrics.h"
#include "lib/sdnotify/sdnotify.h"
#include "pkg/config/config.h"
#include "pkg/cron/cron.h"
#include "pkg/exporter/exporter.h"
#include "pkg/log/log.h"
#include "pkg/ngcmd/confirm.h"
#include "pkg/ngcmd/ngcmd.h"
#include "pkg/ngcmd/process.h"
#include "utils/directory.h"
#include "utils/fd.h"
#include "utils/file.h"

namespace siteagent::app {
namespace {

log::Logger* const logger = log::GetLogger("main");

constexpr char kNginxRoot[] = "/etc/nginx";
constexpr char kSiteDir[] = "/etc/nginx/sites-enabled/";
// glibc's own starting value, kept fixed.
constexpr int kMmapThreshold = 128 << 10;

// The pauses between connections: random in 4 to 6 s (RandomPause).
// Test-only: end-to-end tests that restart the management server many times
// fix a short pause with the environment variable
// SITEAGENT_TEST_RECONNECT_PAUSE_MS (1 to 5000); it is no setting of the
// daemon and nothing else reads it.
Pauses ReconnectPauses() {
  Pauses random{RandomPause(), {}};
  const char* text = std::getenv("SITEAGENT_TEST_RECONNECT_PAUSE_MS");
  if (text == nullptr) return random;
  const std::string_view view(text);
  int ms = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), ms);
  if (ec != std::errc() || end != view.data() + view.size() || ms < 1 || ms > 5000) return random;
  return Pauses{[ms] { return std::chrono::milliseconds(ms); }, {}};
}

// How long a stop may wait for nginx: from SIGINT or SIGTERM on, no new
// event is taken, a full synchronisation takes no further record, and every
// nginx run, the one under way included, is killed when this has passed
// (the change is then rolled back and answered with an error). Together
// with the rest of the event in progress this bounds a stop; see
// TimeoutStopSec in deploy/siteagentd.service.
constexpr std::chrono::seconds kStopBudget{30};

}  // namespace

controller::ChannelOptions channelOptions(const config::Config& config) {
  controller::ChannelOptions channel;
  channel.address = config.MgtWebserver;
  channel.tls_ca = config.MgtTlsCa;
  channel.tls_cert = config.MgtTlsCert;
  channel.tls_key = config.MgtTlsKey;
  channel.tls_server_name = config.MgtTlsServerName;
  channel.keepalive = config.MgtKeepalive;
  channel.max_message_mib = static_cast<int>(config.MgtMaxMessageMib);
  return channel;
}

void handleLoop(utils::CancelToken* token, controller::SiteStore* store, controller::StatusModel* status) {
  // One channel for the daemon's life, so that what gRPC learns about the
  // server (a throttled keepalive interval) outlasts each connection.
  controller::Dialer dialer;
  Pauses pauses = ReconnectPauses();
  pauses.next = [next = pauses.next, status] {
    const std::chrono::milliseconds pause = next();
    status->PauseStarted(pause);
    return pause;
  };
  runLoop(
      [&] {
        // Dialling and opening the stream wait on the server (lib/health).
        health::Stream().Waiting();
        return controller::Handle(&dialer, channelOptions(config::GlobalConfig), store, token);
      },
      token, pauses);
  // Also here, on the way out: the signal watcher's notice may not have
  // been sent yet when the loop finds the token cancelled.
  sdnotify::Stopping("stopped");
  // Shutdown: other threads (schedule, transport) are left running, so the
  // process ends without running static destructors under them.
  std::_Exit(0);
}

namespace {

// What every mode sets up before the command line is read.
void SetUpProcess() {
  // Host names of the management address go through the system resolver, as
  // for every other program on the node (an operator's setting wins).
  ::setenv("GRPC_DNS_RESOLVER", "native", 0);

  // Large buffers (a full sync's payload, its decoded records, nginx's
  // output) are mapped on their own and unmapped when freed. glibc would
  // otherwise raise this threshold after the first such buffer is freed and
  // carve the next ones from its heaps, which keep their pages.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

  // A log line to a standard error whose reader went away must not end the
  // process (in any mode): such a write fails and is ignored.
  if (errors::Error err = IgnoreSigpipe()) {
    logger->Fatalln("Failed to ignore SIGPIPE: ", err);
  }

  // gRPC's own log lines in the daemon's format, through the logger "grpc".
  controller::RouteGrpcLogs();

  cron::InitChallengePage(kNginxRoot);
}

// The settings file and the log set-up; a failure ends the process.
void LoadSettings(const Options& options) {
  if (errors::Error err = config::InitConfigs(options.config_path)) {
    logger->Fatalln("Failed to init configs: ", err);
  }
  if (errors::Error err = logsetup::InitLogger()) {
    logger->Fatalln("Failed to init db: ", err);
  }
}

ngcmd::Options NginxOptions() {
  ngcmd::Options nginx;
  nginx.timeout = config::GlobalConfig.NginxTimeout;
  nginx.confirmer = ngcmd::ReloadConfirmer::ForHost(nginx, config::GlobalConfig.ReloadConfirmTimeout);
  nginx.nginx_test = config::GlobalConfig.NginxTest;
  return nginx;
}

// -t: nginx -t; -r: nginx -s reload, confirmed. A failure ends the process.
int RunOneShot(const Options& options, const ngcmd::Options& nginx) {
  if (options.test) {
    if (errors::Error err = ngcmd::NginxConfTest(nginx)) {
      logger->Fatalln("Failed to test nginx conf: ", err);
    }
  } else if (errors::Error err = ngcmd::ReloadAndConfirm(nginx)) {
    logger->Fatalln("Failed to reload nginx conf: ", err);
  }
  return 0;
}

// What the daemon needs before it starts anything; a failure ends the
// process.
void CheckDaemonSettings() {
  // The daemon writes into these as root: only root may be able to change
  // them or what leads to them.
  for (const std::string& dir : {std::string(kSiteDir), utils::Join(kNginxRoot, "challenge_pages"),
                                 utils::Join(kNginxRoot, "forbidden_pages")}) {
    if (errors::Error err = utils::CheckRootOnlyPath(dir)) logger->Fatalln("Refusing to start: " + err.message());
  }

  // The TLS files are read again at every connection; a setting that
  // cannot work (a private key readable by others included) stops the
  // daemon now rather than fail every connection. The warnings include the
  // one for a plaintext channel.
  std::vector<std::string> warnings;
  if (errors::Error err = controller::CheckTlsSettings(channelOptions(config::GlobalConfig), &warnings)) {
    logger->Fatalln("Failed to load the management channel TLS settings: ", err);
  }
  for (const std::string& warning : warnings) logger->Warnf("{}", warning);
}

// The operator's views of the node: the metrics with /healthz and /readyz
// (when metrics_addr is set), /status on its socket (when status_socket is
// set), and the schedule: the two pages and the drift check. Metrics come
// first, so the page jobs and the stream report from their start. What is
// made here lives until the process ends (handleLoop never returns). Only an
// address that does not parse stops start-up: one that cannot be bound is
// retried by the exporter while the daemon goes on.
controller::StatusModel* StartOperatorViews(const ngcmd::Options& nginx) {
  exporter::Exporter* metrics_exporter = nullptr;
  static metrics::Sink no_metrics;
  metrics::Sink* inner = &no_metrics;
  if (!config::GlobalConfig.MetricsAddr.empty()) {
    metrics_exporter = new exporter::Exporter(buildinfo::kVersion, buildinfo::kGithash);
    inner = metrics_exporter;
  }
  // The node's status sees the stream's reports on their way to the
  // metrics, and the store's batches (SetObserver).
  auto* status = new controller::StatusModel(kSiteDir, inner, config::GlobalConfig.MgtWebserver);
  metrics::Install(status);
  auto* master = new MasterProbe(nginx);
  if (metrics_exporter != nullptr) {
    metrics_exporter->AddPage("/healthz", new HealthPage());
    metrics_exporter->AddPage("/readyz", new ReadyPage(status, master));
    if (errors::Error err = metrics_exporter->Listen(config::GlobalConfig.MetricsAddr)) {
      logger->Fatalln("Failed to serve metrics: ", err);
    }
  }
  if (const std::string& path = config::GlobalConfig.StatusSocket; !path.empty()) {
    if (errors::Error err = ServeStatus(path, status, master)) logger->Fatalln("Failed to serve the status: ", err);
    logger->Infof("Serving the status at unix:{} /status", path);
  }
  auto* drift = new controller::DriftCheck(kSiteDir, status);
  if (errors::Error err = cron::StartCron(kNginxRoot, {{DriftSchedule(), [drift] { drift->Run(); }}})) {
    logger->Fatalln("Failed to start cron: ", err);
  }
  return status;
}

// The daemon from here on: a stop budget for nginx runs once a shutdown
// signal comes, the site directory put in order (an interrupted change
// recovered, untrusted files replaced), then the management stream until
// the process ends.
[[noreturn]] void RunDaemon(ngcmd::Options nginx, controller::StatusModel* status) {
  utils::CancelToken token;
  ngcmd::StopDeadline stop;
  nginx.stop = &stop;
  token.Register([&stop] {
    stop.Start(kStopBudget);
    sdnotify::Stopping("stopping: finishing the change in progress");
  });
  SignalWatcher watcher(&token);
  nginx.confirmer->LearnPaths();
  controller::SiteStore store(kSiteDir, nginx);
  store.RemoveStaleTemporaryFiles();
  store.RecoverInterruptedChange();
  store.ReplaceUntrustedSiteFiles();
  status->SetOutOfStep(store.OutOfStep());
  store.SetObserver(status);
  sdnotify::Ready(fmt::format("connecting to {}", config::GlobalConfig.MgtWebserver));
  handleLoop(&token, &store, status);
}

}  // namespace

int Main(int argc, char** argv) {
  SetUpProcess();

  flag::FlagSet flags("siteagentd");
  Options options;
  RegisterFlags(&flags, &options);
  flags.ParseOrExit(argc, argv);
  if (options.version) {
    (void)utils::WriteFull(STDOUT_FILENO, BuildInfoText());
    return 0;
  }

  LoadSettings(options);
  const ngcmd::Options nginx = NginxOptions();
  if (options.test || options.reload) return RunOneShot(options, nginx);

  CheckDaemonSettings();
  // Before any other thread starts, so that every thread inherits the mask
  // and only the watcher's sigwait takes the shutdown signals.
  if (errors::Error err = BlockShutdownSignals()) {
    logger->Fatalln("Failed to block shutdown signals: ", err);
  }
  ApplyTestHooks();
  controller::StatusModel* status = StartOperatorViews(nginx);
  RunDaemon(nginx, status);
}

}  // namespace siteagent::app
