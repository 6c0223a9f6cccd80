// The siteagentd program: reads the command line, prints the build
// information (-v), loads the configuration and the log set-up, then runs
// one of the modes: nginx -t (-t), nginx -s reload (-r), or the daemon,
// which starts the page schedule and serves the management server one
// connection at a time until SIGINT or SIGTERM. Runs on the main thread.
#pragma once

#include "controller/channel.h"
#include "controller/status.h"
#include "controller/store.h"
#include "pkg/config/config.h"
#include "utils/cancel.h"

namespace siteagent::app {

// The whole program; returns the exit status or ends the process (status 1
// after a fatal start-up error, 2 for a bad command line, 0 on shutdown).
int Main(int argc, char** argv);

// The management channel settings of `config`.
controller::ChannelOptions channelOptions(const config::Config& config);

// Runs controller connections to GlobalConfig.MgtWebserver through store,
// 4 to 6 seconds apart (drawn anew each time), and ends the process with status 0 once the token is
// cancelled (checked before every attempt and during each pause).
[[noreturn]] void handleLoop(utils::CancelToken* token, controller::SiteStore* store,
                             controller::StatusModel* status);

}  // namespace siteagent::app
