#include "app/loop.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "lib/log/log.h"
#include "lib/sdnotify/sdnotify.h"

namespace siteagent::app {
namespace {

log::Logger* const logger = log::GetLogger("main");

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

errors::Error BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return errors::Errorf("block SIGINT and SIGTERM: {}", errors::ErrnoText(rc));
  }
  return {};
}

errors::Error IgnoreSigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return errors::Errorf("ignore SIGPIPE: {}", errors::ErrnoText(errno));
  }
  return {};
}

SignalWatcher::SignalWatcher(utils::CancelToken* token) {
  thread_ = std::thread([this, token] {
    const sigset_t set = ShutdownSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    signal_.store(sig);
    token->Cancel();
  });
}

SignalWatcher::~SignalWatcher() {
  // A thread that has left sigwait but not yet ended just drops the signal.
  if (signal_.load() == 0) ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void runLoop(const std::function<errors::Error()>& handle, utils::CancelToken* token,
             std::chrono::steady_clock::duration pause) {
  const auto pause_s = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
  while (!token->Cancelled()) {
    errors::Error err = handle();
    if (err) logger->Error("Error occurred when handling controller: ", err);
    if (!token->Cancelled()) {
      sdnotify::Status(fmt::format("reconnecting in {}s: {}", pause_s,
                                   err ? err.message() : std::string("the server ended the stream")));
    }
    token->WaitFor(pause);
  }
}

}  // namespace siteagent::app
