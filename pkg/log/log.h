// The start-up log set-up: applies the log part of the daemon configuration
// (output and level) to every registered logger, once, right after the
// configuration is loaded. Lines keep going to standard error whatever is
// recorded (see lib/log/log.h). Call from the start-up thread.
#pragma once

#include "lib/errors/errors.h"
#include "pkg/config/config.h"

namespace siteagent::logsetup {

// Applies config::GlobalConfig.Log. Output "stdout" and "stderr" (exactly)
// record the standard streams; any other text is a log file path: the file
// is opened for appending with synchronous writes (created with mode 0644
// and its missing directories when absent; never truncated) and stays open
// for the life of the process. On failure no logger is changed and the
// error is FileExist's or EnsureFileDir's error as is, or
// "failed to open log file: <open error>".
errors::Error InitLogger();

// The same for the given log configuration.
errors::Error initLoggerFrom(const config::LogConfig& log_config);

// SetLevel of ParseLevel(GlobalConfig.Log.Level); an unknown name gives
// InfoLevel.
void LoadLogLevel();
void loadLogLevelFrom(const config::LogConfig& log_config);

}  // namespace siteagent::logsetup
