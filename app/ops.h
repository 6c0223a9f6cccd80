// The operator's pages: /status on a unix socket (status_socket), /healthz
// and /readyz beside /metrics (metrics_addr), and the drift check's
// schedule entry. See README, "What an operator sees on a node".
//
// The pages run on the web servers' threads and read only the status
// model's published snapshots, the heartbeats and the process table; they
// never touch the site store.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "controller/status.h"
#include "lib/errors/errors.h"
#include "pkg/exporter/http_server.h"
#include "pkg/ngcmd/confirm.h"

namespace siteagent::app {

// nginx's master as the pid file names it: its pid when that process is
// the master a reload would signal (root, titled "nginx: master process",
// with a worker: ngcmd::NotMasterBecause), else 0 with *why set.
// Thread-safe.
class MasterProbe {
 public:
  explicit MasterProbe(const ngcmd::Options& nginx) : paths_(nginx) {}
  pid_t Find(std::string* why = nullptr);

 private:
  std::mutex mu_;
  ngcmd::NginxPathCache paths_;  // guarded by mu_
  ngcmd::ProcProcessTable processes_;
};

// GET /status: the JSON document.
class StatusPage final : public exporter::HttpHandler {
 public:
  StatusPage(const controller::StatusModel* model, MasterProbe* master) : model_(model), master_(master) {}
  exporter::HttpResponse Get() override;

 private:
  const controller::StatusModel* model_;
  MasterProbe* master_;
};

// GET /healthz: 200 "ok" while every heartbeat beats within its bound, else
// 503 naming what is stuck.
class HealthPage final : public exporter::HttpHandler {
 public:
  exporter::HttpResponse Get() override;
};

// GET /readyz: 200 "ready" when nginx's master runs and disk and nginx are
// not known to differ, else 503 with every reason, a line each.
class ReadyPage final : public exporter::HttpHandler {
 public:
  ReadyPage(const controller::StatusModel* model, MasterProbe* master) : model_(model), master_(master) {}
  exporter::HttpResponse Get() override;

 private:
  const controller::StatusModel* model_;
  MasterProbe* master_;
};

// Serves GET /status on a unix socket at `path` (ListenUnix: mode 0600, a
// socket an earlier run left there is replaced) until the process ends.
// The socket's directory is made (mode 0700) when missing: the unit's
// runtime directory, when the daemon runs without the unit. Error:
// "status_socket: cannot listen on <path>: <reason>", or the web server's.
errors::Error ServeStatus(const std::string& path, const controller::StatusModel* model, MasterProbe* master);

// Test-only hooks from the environment, read once at start (no settings;
// production never sets them): SITEAGENT_TEST_HEARTBEAT_BOUND_MS (both
// heartbeats' bound), SITEAGENT_TEST_HOLD_HEARTBEAT_FILE (while the file
// names a heartbeat, "stream" or "schedule", /healthz holds it: its beats
// are ignored) and SITEAGENT_TEST_DRIFT_EVERY_S (1 to 30: the drift check's
// period).
void ApplyTestHooks();
// The drift check's schedule expression: "@every 30s".
std::string DriftSchedule();

}  // namespace siteagent::app
