/*
 * Keeps the daemon's metrics in a prometheus-cpp registry and serves them over HTTP. The
 * constructor registers every family and adds every labelled series at once, keeping raw pointers
 * to them in arrays. The Sink methods only index those arrays by enum value and update a counter,
 * gauge or histogram. Listen parses the address and calls bind; if bind fails, a jthread calls
 * bind again after each retry period. bind installs the server under mu_, and each request to
 * /metrics goes MetricsPage::Get → Text → a serialisation of Collect().
 */
#include "pkg/exporter/exporter.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "lib/log/log.h"
#include "utils/host_port.h"

namespace siteagent::exporter {
namespace {

log::Logger* const logger = log::GetLogger("main");

using prometheus::Histogram;

// Entry i names the enumerator whose integer value is i, because Index casts the enum straight to
// a position. So each list must follow its enum's order, and its length must equal the matching k*
// count in the header (5, 3, 2, 3, 2, 3).
constexpr const char* kEventTypeNames[] = {"ping", "website", "fullWebsite", "deleteWebsite", "other"};
constexpr const char* kStreamEndNames[] = {"eof", "error", "shutdown"};
constexpr const char* kCommandNames[] = {"test", "reload"};
constexpr const char* kResultNames[] = {"ok", "failed", "timeout"};
constexpr const char* kPageNames[] = {"challenge", "forbidden"};
constexpr const char* kDriftNames[] = {"changed", "missing", "unknown"};

// Events and nginx runs last from milliseconds (a ping, nginx -t of a small
// node) to the nginx time-out (120 s by default).
const Histogram::BucketBoundaries& DurationBuckets() {
  // A function-local static is built once and shared by the event and the nginx histograms.
  // prometheus-cpp adds the +Inf bucket itself, so a 150 s nginx time-out still lands in a bucket.
  static const Histogram::BucketBoundaries kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                       1,     2.5,  5,     10,   30,  60,   120};
  return kBuckets;
}

// No range check: callers must pass an enumerator whose value is below the size of the array being
// indexed.
template <typename E>
size_t Index(E e) {
  return static_cast<size_t>(e);
}

// Prefixes the configured text, for example metrics_addr "x:y": reason, so the log names the value
// as the operator wrote it.
errors::Error BadAddress(std::string_view addr, std::string_view reason) {
  return errors::Errorf("metrics_addr \"{}\": {}", addr, reason);
}

}  // namespace

errors::Error ParseListenAddress(std::string_view addr, std::string* listen) {
  const auto split = utils::SplitHostPort(addr);
  if (!split) {
    if (split.error() == utils::HostPortError::kMissingPort) return BadAddress(addr, "missing port (want host:port)");
    if (split.error() == utils::HostPortError::kTooManyColons) {
      return BadAddress(addr, "an IPv6 address must be in brackets ([::1]:9100)");
    }
    return BadAddress(addr, "missing \"]\" after the IPv6 address");
  }
  const std::string_view host = split->host;
  const std::string_view port_text = split->port;
  int port = 0;
  // from_chars must use up the whole port text: "91x" stops at 'x' and is refused. "99999" is over
  // 65535 and is refused too. Port 0 gets through, and the kernel then picks a port, which port()
  // reports afterwards.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return BadAddress(addr, "the port must be a number from 0 to 65535");
  }
  const bool bracketed = split->bracketed;
  if (host.empty()) {
    if (bracketed) return BadAddress(addr, "empty IPv6 address");
    *listen = fmt::format("0.0.0.0:{}", port);
    return {};
  }

  addrinfo hints{};
  // Brackets allow only IPv6 results. A bare host may resolve to either family, and the first
  // result wins.
  hints.ai_family = bracketed ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  if (int rc = ::getaddrinfo(host_text.c_str(), nullptr, &hints, &found); rc != 0) {
    return BadAddress(addr, ::gai_strerror(rc));
  }
  // From here the result list is freed on every return path. Only its first entry is used.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  char text[INET6_ADDRSTRLEN] = {};
  if (found->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    *listen = fmt::format("{}:{}", text, port);
  } else {
    // IPv6 output is put back in brackets, so listen_ stays a host:port string, for example
    // "[::1]:9100".
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    *listen = fmt::format("[{}]:{}", text, port);
  }
  return {};
}

Exporter::Exporter(std::string_view version, std::string_view githash)
    : registry_(std::make_shared<prometheus::Registry>()) {
  auto& r = *registry_;
  prometheus::BuildGauge()
      .Name("siteagent_build_info")
      .Help("Build of the running siteagentd (always 1).")
      .Register(r)
      .Add({{"version", std::string(version)}, {"githash", std::string(githash)}})
      .Set(1);

  // Family::Add returns a series owned by its family, which registry_ keeps alive. The stored
  // pointers therefore stay valid for the exporter's lifetime.
  connected_ = &prometheus::BuildGauge()
                    .Name("siteagent_connected")
                    .Help("1 while a stream to the management server is open, else 0.")
                    .Register(r)
                    .Add({});
  connects_ = &prometheus::BuildCounter()
                   .Name("siteagent_connects_total")
                   .Help("Streams opened to the management server.")
                   .Register(r)
                   .Add({});
  auto& ends = prometheus::BuildCounter()
                   .Name("siteagent_stream_ends_total")
                   .Help("Streams that ended, by reason (eof: the server ended it; error; shutdown).")
                   .Register(r);
  for (size_t i = 0; i < kStreamEnds; ++i) stream_ends_[i] = &ends.Add({{"reason", kStreamEndNames[i]}});

  auto& events = prometheus::BuildCounter()
                     .Name("siteagent_events_total")
                     .Help("Events handled, by type and result (error: answered with an error, or ended the stream).")
                     .Register(r);
  auto& event_seconds = prometheus::BuildHistogram()
                            .Name("siteagent_event_duration_seconds")
                            .Help("Time from taking up an event to its answer.")
                            .Register(r);
  for (size_t t = 0; t < kEventTypes; ++t) {
    // Slot 1 is ok and slot 0 is error, matching the `ok ? 1 : 0` used in EventHandled.
    events_[t][1] = &events.Add({{"type", kEventTypeNames[t]}, {"result", "ok"}});
    events_[t][0] = &events.Add({{"type", kEventTypeNames[t]}, {"result", "error"}});
    event_seconds_[t] = &event_seconds.Add({{"type", kEventTypeNames[t]}}, DurationBuckets());
  }

  auto& runs = prometheus::BuildCounter()
                   .Name("siteagent_nginx_runs_total")
                   .Help("nginx runs, by command (test: nginx -t, reload: nginx -s reload) and result.")
                   .Register(r);
  auto& run_seconds = prometheus::BuildHistogram()
                          .Name("siteagent_nginx_run_duration_seconds")
                          .Help("Time one nginx run took.")
                          .Register(r);
  // Two commands by three results give six counters. Each command also gets one duration
  // histogram.
  for (size_t c = 0; c < kCommands; ++c) {
    for (size_t res = 0; res < kResults; ++res) {
      nginx_runs_[c][res] = &runs.Add({{"command", kCommandNames[c]}, {"result", kResultNames[res]}});
    }
    nginx_seconds_[c] = &run_seconds.Add({{"command", kCommandNames[c]}}, DurationBuckets());
  }

  queued_ = &prometheus::BuildGauge()
                 .Name("siteagent_queued_events")
                 .Help("Events read ahead from the stream and not yet taken up.")
                 .Register(r)
                 .Add({});
  sites_ = &prometheus::BuildGauge()
                .Name("siteagent_sites")
                .Help("Site files in the site directory, counted when a stream opens and after every event.")
                .Register(r)
                .Add({});
  last_change_ = &prometheus::BuildGauge()
                      .Name("siteagent_last_change_timestamp_seconds")
                      .Help("When nginx last took a change of the site files (a reload it confirmed); 0 "
                            "before the first.")
                      .Register(r)
                      .Add({});

  auto& pages = prometheus::BuildCounter()
                    .Name("siteagent_page_writes_total")
                    .Help("Writes of the challenge page and of the default forbidden page, by result.")
                    .Register(r);
  for (size_t p = 0; p < kPages; ++p) {
    page_writes_[p][1] = &pages.Add({{"page", kPageNames[p]}, {"result", "ok"}});
    // Uses the same [page][ok] layout as events_, read back by PageWrite.
    page_writes_[p][0] = &pages.Add({{"page", kPageNames[p]}, {"result", "error"}});
  }
  forbidden_restores_ = &prometheus::BuildCounter()
                             .Name("siteagent_forbidden_page_restores_total")
                             .Help("Times the default forbidden page was missing or changed and was restored.")
                             .Register(r)
                             .Add({});
  sites_refused_ = &prometheus::BuildGauge()
                        .Name("siteagent_sites_refused")
                        .Help("Sites whose last record was refused, with no record of theirs applied since.")
                        .Register(r)
                        .Add({});
  out_of_step_ = &prometheus::BuildGauge()
                      .Name("siteagent_nginx_out_of_step")
                      .Help("1 while the site files on disk and the running nginx may differ, else 0.")
                      .Register(r)
                      .Add({});
  last_full_sync_ = &prometheus::BuildGauge()
                         .Name("siteagent_last_full_sync_timestamp_seconds")
                         .Help("When the last full synchronisation (fullWebsite) completed; 0 before the first.")
                         .Register(r)
                         .Add({});
  auto& drifted = prometheus::BuildGauge()
                      .Name("siteagent_site_files_drifted")
                      .Help("Site files that differ from what the agent last confirmed, by kind (changed, "
                            "missing, unknown).")
                      .Register(r);
  for (size_t k = 0; k < kDriftKinds; ++k) drifted_[k] = &drifted.Add({{"kind", kDriftNames[k]}});
}

Exporter::~Exporter() = default;

// Pages are copied into the routes on each bind, so a page added after a successful bind is not
// served.
void Exporter::AddPage(std::string path, HttpHandler* handler) { extra_pages_.emplace(std::move(path), handler); }

errors::Error Exporter::Listen(std::string_view addr, std::chrono::steady_clock::duration retry,
                               const HttpLimits& limits) {
  // Only a parse error reaches the caller. addr_ and limits_ are set before bind runs, because the
  // retry thread reads them through bind.
  if (errors::Error err = ParseListenAddress(addr, &listen_)) return err;
  addr_ = addr;
  limits_ = limits;
  errors::Error err = bind();
  if (!err) return {};
  const auto retry_s = std::chrono::duration_cast<std::chrono::seconds>(retry).count();
  logger->Errorf("Cannot serve metrics, trying again in {}s: {}", retry_s, err);
  // The jthread's destructor requests stop and joins, which ends this loop during a wait as well
  // as between tries.
  retry_ = std::jthread([this, retry, retry_s](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "sa-metrics-bind");
    std::mutex mu;
    std::condition_variable_any wake;  // only the stop request wakes it early
    std::unique_lock lock(mu);
    for (;;) {
      (void)wake.wait_for(lock, stop, retry, [] { return false; });
      if (stop.stop_requested()) return;
      errors::Error again = bind();
      // The thread ends after the first successful bind; bind logs that success itself.
      if (!again) return;
      logger->Errorf("Cannot serve metrics, trying again in {}s: {}", retry_s, again);
    }
  });
  return {};
}

errors::Error Exporter::bind() {
  auto listener = ListenTcp(listen_);
  // A socket failure, such as an address in use, keeps the configured address in the message, so
  // Listen's log line names what the operator wrote.
  if (!listener) return BadAddress(addr_, listener.error().message());
  // Copies extra_pages_ and adds /metrics to the copy, so the stored pages stay as AddPage left
  // them.
  HttpServer::Routes routes = extra_pages_;
  routes.emplace("/metrics", &metrics_page_);
  auto server = HttpServer::Start(std::move(*listener), std::move(routes), limits_);
  if (!server) return BadAddress(addr_, fmt::format("cannot listen on {}: {}", listen_, server.error()));
  // port_ is atomic, so port() can read it without mu_. It is written before server_ is published.
  port_.store((*server)->port());
  {
    std::lock_guard lock(mu_);
    server_ = std::move(*server);
  }
  logger->Infof("Serving metrics at http://{}/metrics", addr_);
  return {};
}

HttpResponse Exporter::MetricsPage::Get() {
  // Builds the exposition fresh on every request, so each scrape sees the values current at that
  // moment.
  return {.status = 200, .content_type = kContentType, .body = exporter_->Text()};
}

std::string Exporter::Text() const {
  // Collect snapshots every registered family, including series that have never changed.
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

void Exporter::StreamOpened() {
  connects_->Increment();
  connected_->Set(1);
}

void Exporter::StreamEnded(metrics::StreamEnd reason) {
  // The connection gauge goes to 0 whatever the reason; only the per-reason counter records why.
  connected_->Set(0);
  stream_ends_[Index(reason)]->Increment();
}

void Exporter::EventHandled(metrics::EventType type, bool ok, metrics::Seconds took) {
  events_[Index(type)][ok ? 1 : 0]->Increment();
  // The duration is observed for failed events as well as successful ones.
  event_seconds_[Index(type)]->Observe(took.count());
}

void Exporter::NginxRun(metrics::NginxCommand command, metrics::NginxResult result, metrics::Seconds took) {
  nginx_runs_[Index(command)][Index(result)]->Increment();
  nginx_seconds_[Index(command)]->Observe(took.count());
}

// The gauge gets the current Unix time in seconds.
void Exporter::ChangeApplied() { last_change_->SetToCurrentTime(); }

void Exporter::EventsQueued(size_t count) { queued_->Set(static_cast<double>(count)); }

void Exporter::SiteFiles(size_t count) { sites_->Set(static_cast<double>(count)); }

void Exporter::PageWrite(metrics::Page page, bool ok) { page_writes_[Index(page)][ok ? 1 : 0]->Increment(); }

void Exporter::ForbiddenPageRestored() { forbidden_restores_->Increment(); }

void Exporter::SitesRefused(size_t count) { sites_refused_->Set(static_cast<double>(count)); }

// Set rather than added, so repeated calls with the same value keep it at 1 or 0.
void Exporter::NginxOutOfStep(bool out_of_step) { out_of_step_->Set(out_of_step ? 1 : 0); }

void Exporter::FullSyncCompleted(double unix_seconds) { last_full_sync_->Set(unix_seconds); }

void Exporter::SiteFilesDrifted(metrics::Drift kind, size_t count) {
  // A gauge that is set, not incremented: each call replaces the count for that kind with the
  // caller's current total.
  drifted_[Index(kind)]->Set(static_cast<double>(count));
}

}  // namespace siteagent::exporter
