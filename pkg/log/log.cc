#include "pkg/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/log/log.h"
#include "utils/fd.h"
#include "utils/file.h"

namespace siteagent::logsetup {
namespace {

// The open log file. It is never closed while the process runs: the loggers
// record its descriptor.
utils::UniqueFd& LogFile() {
  static auto* file = new utils::UniqueFd();
  return *file;
}

}  // namespace

errors::Error InitLogger() { return initLoggerFrom(config::GlobalConfig.Log); }

errors::Error initLoggerFrom(const config::LogConfig& log_config) {
  const std::string& output = log_config.Output;
  if (output == "stderr") {
    log::SetOutput(STDERR_FILENO);
  } else if (output == "stdout") {
    log::SetOutput(STDOUT_FILENO);
  } else {
    bool exists = false;
    if (errors::Error err = utils::FileExist(output, &exists)) return err;
    int flags = O_WRONLY | O_APPEND | O_SYNC | O_CLOEXEC;
    if (!exists) {
      if (errors::Error err = utils::EnsureFileDir(output)) return err;
      flags |= O_CREAT;
    }
    // A new log file is not executable and not writable by others.
    utils::UniqueFd fd(utils::OpenRetry(output, flags, 0644));
    if (!fd.valid()) {
      return errors::Errorf("failed to open log file: {}",
                            errors::FromErrno("open", output, errno).message());
    }
    log::SetOutput(fd.get());
    // An earlier log file is closed only after no logger records it.
    LogFile() = std::move(fd);
  }
  loadLogLevelFrom(log_config);
  return {};
}

void LoadLogLevel() { loadLogLevelFrom(config::GlobalConfig.Log); }

void loadLogLevelFrom(const config::LogConfig& log_config) {
  log::Level level = log::InfoLevel;
  log::ParseLevel(log_config.Level, &level).IgnoreError();
  log::SetLevel(level);
}

}  // namespace siteagent::logsetup
