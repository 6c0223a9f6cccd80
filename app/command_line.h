// The command line of siteagentd: -v, -t, -r and -c on a flag set named
// "siteagentd". Thread-compatible.
#pragma once

#include <string>

#include "lib/flag/flag.h"

namespace siteagent::app {

struct Options {
  bool version = false;     // -v: print the build information
  bool test = false;        // -t: nginx -t
  bool reload = false;      // -r: nginx -s reload
  std::string config_path;  // -c: configuration file ("config.yml")
};

// Registers the four flags of siteagentd on fs, filling *options.
void RegisterFlags(flag::FlagSet* fs, Options* options);

}  // namespace siteagent::app
