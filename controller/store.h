// The site file store: keeps the nginx site directory in step with the
// management server's records (one site file per website, tested and
// reloaded with nginx, rolled back from the backup when nginx refuses).
// Not thread-safe: one event at a time, from the thread serving the stream.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "model/website_config.h"
#include "pkg/ngcmd/ngcmd.h"

namespace siteagent::controller {

class SiteStore {
 public:
  // site_dir is "/etc/nginx/sites-enabled/" in the daemon.
  SiteStore(std::string site_dir, ngcmd::Options nginx);

  // Removes temporary files that an interrupted write left in the site
  // directory. Called once at daemon start.
  void RemoveStaleTemporaryFiles();

  errors::Error generateConfigAndReload(const model::WebsiteConfig& website);
  errors::Error generateFullConfigAndReload(std::string_view msg);
  errors::Error deleteConfigAndReload(std::string_view msg);

 private:
  std::string site_dir_;
  ngcmd::Options nginx_;
};

// nginx -t, then nginx -s reload; the first error.
errors::Error nginxTestAndReload(const ngcmd::Options& nginx);

}  // namespace siteagent::controller
