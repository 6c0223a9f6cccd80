#include "pkg/config/config.h"

#include <algorithm>
#include <cstdint>

namespace siteagent::config {

Config GlobalConfig;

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

  int64_t timeout = 0;
  if (errors::Error err = setting.Unmarshal("nginx_timeout", &timeout)) return err;
  config->NginxTimeout = timeout > 0 ? std::min(std::chrono::seconds(timeout), kMaxNginxTimeout)
                                     : ngcmd::kDefaultNginxTimeout;

  // MGT_ADDR beats every other source, also when it is empty. As getenv,
  // the first entry of a name counts.
  for (const std::string& entry : env) {
    if (entry.starts_with("MGT_ADDR=")) {
      config->MgtWebserver = entry.substr(9);
      break;
    }
  }
  return {};
}

}  // namespace siteagent::config
