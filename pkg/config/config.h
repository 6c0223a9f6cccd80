// The daemon configuration: the process-wide GlobalConfig with its built-in
// defaults, filled once at start-up by InitConfigs from a settings store
// (the configuration file and HARBROOK_* variables) and the variable
// MGT_ADDR. InitConfigs runs on the start-up thread before any other thread
// starts; afterwards GlobalConfig is only read, without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/settings/settings.h"
#include "pkg/ngcmd/ngcmd.h"

namespace siteagent::config {

struct LogConfig {
  std::string Output = "stdout";  // "stdout", "stderr" or a log file path
  std::string Level = "info";     // a level name for log::ParseLevel

  // Unmarshal of the key "log" into this record, which leaves a record as it
  // is: the log output and level keep their built-in values.
  errors::Error Load(const settings::Setting& setting);
};

// The management server address built in: a link-local address (not the
// cloud metadata address 169.254.169.254) with port 9002.
inline constexpr char kDefaultMgtWebserver[] = "169.254.10.1:9002";
// Longer settings are taken as this (keeps deadline arithmetic in range).
inline constexpr std::chrono::seconds kMaxNginxTimeout{24 * 3600};
// How long to wait for nginx's new worker processes after a reload signal.
inline constexpr std::chrono::seconds kDefaultReloadConfirmTimeout{10};
// Seconds between keepalive pings on the management channel. Above the 5
// minutes that gRPC servers enforce by default (faster pings get GOAWAY
// too_many_pings).
inline constexpr std::chrono::seconds kDefaultMgtKeepalive{330};
inline constexpr std::chrono::seconds kMaxMgtKeepalive{24 * 3600};
// Receive limit of one management message, MiB.
inline constexpr int64_t kDefaultMgtMaxMessageMib = 4;
inline constexpr int64_t kMaxMgtMaxMessageMib = 256;

struct Config {
  LogConfig Log;
  std::string MgtWebserver = kDefaultMgtWebserver;
  // The setting "nginx_timeout" in whole seconds; a value that is missing,
  // not a number, zero or negative means the default.
  std::chrono::seconds NginxTimeout = ngcmd::kDefaultNginxTimeout;
  // The setting "reload_confirm_timeout", read the same way.
  std::chrono::seconds ReloadConfirmTimeout = kDefaultReloadConfirmTimeout;
  // The setting "nginx_test": "always" (the default) or "on_refusal"; any
  // other value fails InitConfigs.
  ngcmd::NginxTest NginxTest = ngcmd::NginxTest::kAlways;
  // The management channel's TLS: the settings "mgt_tls_ca" (turns TLS
  // on), "mgt_tls_cert" and "mgt_tls_key" (mutual TLS), and
  // "mgt_tls_server_name"; file paths as given.
  std::string MgtTlsCa;
  std::string MgtTlsCert;
  std::string MgtTlsKey;
  std::string MgtTlsServerName;
  // "mgt_keepalive": seconds between keepalive pings, 0 for none; a value
  // that is missing, not a number or negative means the default, a larger
  // one than kMaxMgtKeepalive is taken as that.
  std::chrono::seconds MgtKeepalive = kDefaultMgtKeepalive;
  // "mgt_max_message_mib": receive limit per message; a value that is
  // missing, not a number, zero or negative means the default, a larger one
  // than kMaxMgtMaxMessageMib is taken as that.
  int64_t MgtMaxMessageMib = kDefaultMgtMaxMessageMib;
  // The setting "metrics_addr": host:port where Prometheus metrics are
  // served at /metrics; empty (the default) serves nothing.
  std::string MetricsAddr;
  // The setting "status_socket": the unix socket where /status is served
  // (mode 0600); empty serves nothing.
  std::string StatusSocket = "/run/siteagentd/status.sock";
};

extern Config GlobalConfig;

// Fills GlobalConfig from the file at config_file_path and the process
// environment. Precedence of the management address, lowest first: the
// built-in address, HARBROOK_mgt_addr, the last mgt_addr line of the file,
// MGT_ADDR (also when empty).
errors::Error InitConfigs(const std::string& config_file_path);

// The same into *config from the given environment entries ("NAME=value").
errors::Error initConfigsFrom(const std::string& config_file_path, const std::vector<std::string>& env,
                          Config* config);

}  // namespace siteagent::config
