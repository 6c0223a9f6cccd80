/*
 * Handles the shutdown signals and runs the reconnect loop. SignalWatcher's thread waits in
 * sigwait for SIGINT or SIGTERM, records the signal and cancels the shared token. runLoop checks
 * that token before each attempt and waits on it between attempts. RandomPause draws the pauses
 * and PauseText formats them for the log and the service status.
 */
#include "app/loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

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
  // pthread_sigmask returns its error number rather than setting errno, so rc is what gets
  // reported.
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
    ::pthread_setname_np(::pthread_self(), "sa-signals");
    const sigset_t set = ShutdownSignals();
    int sig = 0;
    // A nonzero return from sigwait is retried, so the thread leaves the loop only with a signal
    // in sig.
    while (::sigwait(&set, &sig) != 0) {
    }
    signal_.store(sig);
    // The signal is stored before the token is cancelled, so code woken by the cancellation can
    // read it through signal().
    token->Cancel();
  });
}

SignalWatcher::~SignalWatcher() {
  // A thread that has left sigwait but not yet ended just drops the signal.
  if (signal_.load() == 0) ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

namespace {

// Eight bytes from getrandom(); should the call fail, the clock and the pid,
// which still differ between agents started on different hosts.
uint64_t RandomSeed() {
  uint64_t seed = 0;
  ssize_t n;
  do {
    n = ::getrandom(&seed, sizeof seed, 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof seed)) return seed;
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         (static_cast<uint64_t>(::getpid()) << 32);
}

}  // namespace

RandomPause::RandomPause() : RandomPause(RandomSeed()) {}

RandomPause::RandomPause(uint64_t seed) : engine_(seed) {}

std::chrono::milliseconds RandomPause::operator()() { return std::chrono::milliseconds(ms_(engine_)); }

std::string PauseText(std::chrono::milliseconds pause) {
  if (pause < std::chrono::seconds(1)) return fmt::format("{}ms", pause.count());
  // Rounds to the nearest tenth. For example, 4749 ms gives (4749+50)/100 = 47, shown as 4.7s, and
  // 5960 ms gives 60, shown as 6s.
  const int64_t tenths = (pause.count() + 50) / 100;
  if (tenths % 10 == 0) return fmt::format("{}s", tenths / 10);
  return fmt::format("{}.{}s", tenths / 10, tenths % 10);
}

void runLoop(const std::function<errors::Error()>& handle, utils::CancelToken* token, const Pauses& pauses) {
  while (!token->Cancelled()) {
    errors::Error err = handle();
    if (err) logger->Error("Error occurred when handling controller: ", err);
    // The pause is drawn even if the token was cancelled during the attempt, so next() runs
    // exactly once per attempt.
    const std::chrono::milliseconds pause = pauses.next();
    // Nothing is logged or shown when the token was cancelled during the attempt.
    if (!token->Cancelled()) {
      const std::string text = PauseText(pause);
      logger->Infof("reconnecting in {}", text);
      sdnotify::Status(fmt::format("reconnecting in {}: {}", text,
                                   err ? err.message() : std::string("the server ended the stream")));
    }
    if (pauses.wait) {
      pauses.wait(pause);
    } else {
      token->WaitFor(pause);
    }
  }
}

void runLoop(const std::function<errors::Error()>& handle, utils::CancelToken* token,
             std::chrono::steady_clock::duration pause) {
  // duration_cast truncates toward zero, so 1500 microseconds become 1 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause);
  runLoop(handle, token, Pauses{[ms] { return ms; }, {}});
}

}  // namespace siteagent::app
