/*
 * Declares the four siteagentd flags on the given flag set, each bound to one Options field; -c
 * defaults to config.yml.
 */
#include "app/command_line.h"

namespace siteagent::app {

void RegisterFlags(flag::FlagSet* fs, Options* options) {
  fs->Bool("v", &options->version, false, "show version");
  fs->Bool("t", &options->test, false, "nginx -t");
  fs->Bool("r", &options->reload, false, "nginx -s reload");
  fs->String("c", &options->config_path, "config.yml", "config file path");
}

}  // namespace siteagent::app
