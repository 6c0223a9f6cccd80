// The daemon's instrumentation hooks: a small Sink interface whose calls
// do nothing by default. Components report what happened (a stream opened,
// an event answered, an nginx run, a page written) through Current();
// the daemon installs the Prometheus exporter (pkg/exporter) at start-up
// when metrics_addr is set, so components and their tests never need it.
//
// Thread-safety: Install is meant for start-up (before other threads run)
// and tests; Current may be called from any thread, and every Sink must
// accept calls from several threads at once without blocking for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace siteagent::metrics {

enum class EventType { kPing, kWebsite, kFullWebsite, kDeleteWebsite, kOther };
enum class StreamEnd { kEof, kError, kShutdown };
enum class NginxCommand { kTest, kReload };
enum class NginxResult { kOk, kFailed, kTimeout };
enum class Page { kChallenge, kForbidden };
enum class Drift { kChanged, kMissing, kUnknown };

using Seconds = std::chrono::duration<double>;

// The event type of a stream event's type text ("ping", "website", ...;
// anything else is kOther).
EventType EventTypeOf(std::string_view type);

class Sink {
 public:
  virtual ~Sink() = default;
  // A Subscribe stream was opened / ended.
  virtual void StreamOpened() {}
  virtual void StreamEnded(StreamEnd /*reason*/) {}
  // One event was taken up and handled (answered, or not when it ended the
  // stream); `ok` is false when its answer carried an error or it had none.
  virtual void EventHandled(EventType /*type*/, bool /*ok*/, Seconds /*took*/) {}
  // One nginx run ended.
  virtual void NginxRun(NginxCommand /*command*/, NginxResult /*result*/, Seconds /*took*/) {}
  // nginx took a change of what it serves: a reload went through and, where
  // reloads are confirmed, nginx's new workers run.
  virtual void ChangeApplied() {}
  // The number of events read ahead from the stream and not yet taken up.
  virtual void EventsQueued(size_t /*count*/) {}
  // The number of site files after an event.
  virtual void SiteFiles(size_t /*count*/) {}
  // A page job wrote (or failed to write) its page.
  virtual void PageWrite(Page /*page*/, bool /*ok*/) {}
  // The forbidden page guard found the page missing or changed and put the
  // built-in page back.
  virtual void ForbiddenPageRestored() {}
  // Gauges recomputed from the node's state after every batch and drift
  // check (controller/status.h): sites whose last record was refused and
  // none applied since; whether disk and the running nginx may differ; when
  // the last full synchronisation completed (seconds since the epoch).
  virtual void SitesRefused(size_t /*count*/) {}
  virtual void NginxOutOfStep(bool /*out_of_step*/) {}
  virtual void FullSyncCompleted(double /*unix_seconds*/) {}
  // Site files that differ from what the daemon last confirmed, by kind.
  virtual void SiteFilesDrifted(Drift /*kind*/, size_t /*count*/) {}
};

// The installed sink; a no-op sink when none is installed.
Sink& Current();

// Installs `sink` (nullptr puts the no-op sink back). The sink must outlive
// every later call of Current().
void Install(Sink* sink);

}  // namespace siteagent::metrics
