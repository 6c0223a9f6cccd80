/*
 * Fills a Config from a settings store built from a file and environment entries, then lets
 * MGT_ADDR override the management address. initConfigsFrom reads each key in turn with Unmarshal
 * or GetInt, capping timeouts, keepalive and message size at their limits and falling back to
 * defaults for out-of-range values; InitConfigs runs it on GlobalConfig with the process
 * environment. The first failing step returns its error and leaves the fields set before it in
 * place.
 */
#include "pkg/config/config.h"

#include <algorithm>
#include <cstdint>

namespace siteagent::config {

// The instance InitConfigs writes.
Config GlobalConfig;

namespace {

// Whole seconds; a missing, non-numeric, zero or negative value means
// `fallback`, a very large one kMaxNginxTimeout.
errors::Error readSeconds(const settings::Setting& setting, const std::string& key, std::chrono::seconds fallback,
                          std::chrono::seconds* out) {
  // Starts at 0, which the check below treats like any non-positive value.
  int64_t seconds = 0;
  if (errors::Error err = setting.Unmarshal(key, &seconds)) return err;
  *out = seconds > 0 ? std::min(std::chrono::seconds(seconds), kMaxNginxTimeout) : fallback;
  return {};
}

}  // namespace

errors::Error LogConfig::Load(const settings::Setting& setting) {
  return setting.Unmarshal("log", this);
}

errors::Error InitConfigs(const std::string& config_file_path) {
  return initConfigsFrom(config_file_path, settings::Environ(), &GlobalConfig);
}

errors::Error initConfigsFrom(const std::string& config_file_path, const std::vector<std::string>& env,
                          Config* config) {
  settings::Setting setting;
  if (errors::Error err = settings::New(config_file_path, env, &setting)) return err;
  if (errors::Error err = config->Log.Load(setting)) return err;
  if (errors::Error err = setting.Unmarshal("mgt_addr", &config->MgtWebserver)) return err;

  if (errors::Error err = setting.Unmarshal("metrics_addr", &config->MetricsAddr)) return err;
  if (errors::Error err = setting.Unmarshal("status_socket", &config->StatusSocket)) return err;

  if (errors::Error err = readSeconds(setting, "nginx_timeout", ngcmd::kDefaultNginxTimeout, &config->NginxTimeout)) {
    return err;
  }
  if (errors::Error err = readSeconds(setting, "reload_confirm_timeout", kDefaultReloadConfirmTimeout,
                                      &config->ReloadConfirmTimeout)) {
    return err;
  }

  // Seeded with the name of the current value, so a missing key leaves NginxTest unchanged after
  // parsing.
  std::string nginx_test = ngcmd::NginxTestName(config->NginxTest);
  if (errors::Error err = setting.Unmarshal("nginx_test", &nginx_test)) return err;
  // Only the two names ParseNginxTest accepts pass; a value such as "never" gives the error below.
  if (!ngcmd::ParseNginxTest(nginx_test, &config->NginxTest)) {
    return errors::Errorf("nginx_test is \"{}\", not {} or {}", nginx_test, ngcmd::NginxTestName(ngcmd::NginxTest::kAlways),
                          ngcmd::NginxTestName(ngcmd::NginxTest::kOnRefusal));
  }

  if (errors::Error err = setting.Unmarshal("mgt_tls_ca", &config->MgtTlsCa)) return err;
  if (errors::Error err = setting.Unmarshal("mgt_tls_cert", &config->MgtTlsCert)) return err;
  if (errors::Error err = setting.Unmarshal("mgt_tls_key", &config->MgtTlsKey)) return err;
  if (errors::Error err = setting.Unmarshal("mgt_tls_server_name", &config->MgtTlsServerName)) return err;
  // A number that does not parse keeps the default (never turns keepalive
  // off by accident).
  const int64_t keepalive = setting.GetInt("mgt_keepalive", kDefaultMgtKeepalive.count());
  // Unlike the timeouts, 0 is kept and turns pings off; only negatives mean the default, and
  // 999999999 is capped to 86400.
  config->MgtKeepalive = keepalive < 0 ? kDefaultMgtKeepalive
                                       : std::min(std::chrono::seconds(keepalive), kMaxMgtKeepalive);
  const int64_t mib = setting.GetInt("mgt_max_message_mib", kDefaultMgtMaxMessageMib);
  // Here 0 falls back to 4, and 1024 is capped to 256.
  config->MgtMaxMessageMib = mib <= 0 ? kDefaultMgtMaxMessageMib : std::min(mib, kMaxMgtMaxMessageMib);

  // MGT_ADDR beats every other source, also when it is empty. As getenv,
  // the first entry of a name counts.
  for (const std::string& entry : env) {
    // The '=' in the prefix keeps names such as MGT_ADDRX from matching; substr(9) drops the nine
    // characters of "MGT_ADDR=", leaving a value that may be empty.
    if (entry.starts_with("MGT_ADDR=")) {
      config->MgtWebserver = entry.substr(9);
      break;
    }
  }
  return {};
}

}  // namespace siteagent::config
