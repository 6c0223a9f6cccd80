// Where the running nginx keeps its pid file and main error log: nginx's
// main configuration (its top-level `pid` and first file `error_log`), else
// nginx's built-in paths as `nginx -V` prints its configure arguments.
// Relative paths are taken from nginx's prefix.
//
// The parsers are pure and safe on any thread. NginxPathCache runs
// `nginx -V` once (again after a failure) and reads nginx.conf again only
// when its modification time or size changes; it is not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/ngcmd/ngcmd.h"

namespace siteagent::ngcmd {

// Where the running nginx keeps its pid file and main error log.
struct NginxPaths {
  std::string pid_file;
  std::string error_log;  // empty: not a file (stderr, syslog, memory)
};

// nginx's built-in paths, as `nginx -V` prints its configure arguments.
struct BuildPaths {
  std::string prefix = "/usr/local/nginx/";
  std::string conf_path = "conf/nginx.conf";
  std::string pid_path = "logs/nginx.pid";
  std::string error_log_path = "logs/error.log";
};
BuildPaths ParseBuildPaths(std::string_view version_output);

// The top-level `pid` and first file `error_log` of nginx.conf's text, else
// the built-in ones; relative paths are taken from the prefix.
NginxPaths MainConfPaths(std::string_view conf_text, const BuildPaths& build);

// Errors of Get: a failed `nginx -V` ("<its output>: <run error>", with the
// run's kind), or nginx.conf that cannot be read ("stat <path>: ...",
// "open <path>: ...").
class NginxPathCache {
 public:
  explicit NginxPathCache(Options nginx);
  errors::Error Get(NginxPaths* paths);

 private:
  Options nginx_;
  std::optional<BuildPaths> build_;
  std::optional<NginxPaths> paths_;
  int64_t conf_mtime_ns_ = -1;
  int64_t conf_size_ = -1;
};

}  // namespace siteagent::ngcmd
