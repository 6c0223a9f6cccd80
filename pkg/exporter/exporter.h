// The Prometheus exporter: a metrics::Sink that keeps the daemon's metrics
// in a prometheus-cpp registry and, once Listen has bound its address,
// serves them in Prometheus' text format at http://<metrics_addr>/metrics
// (plain HTTP, HttpServer; any other path is answered 404).
//
// Metrics never stop the daemon once its address parses: an address that
// cannot be bound (in use, not on this host, a port the process may not
// bind) is logged and tried again on a thread of the exporter's own
// ("sa-metrics-bind") until it binds. The web server waits on all its
// connections with one thread, and its limits (HttpLimits: 64 connections,
// 8 from one client address, closed after 10 s without a byte) keep one
// client from holding more than its share, so slow or idle clients do not
// delay a scrape from another address.
//
// Every series exists from construction with its zero value, so a rate or
// an alert rule finds it before the first event. A scrape only reads the
// values (atomic counters; a short lock per histogram), so it never holds
// up the thread that serves the stream.
//
// Log lines (logger "main", as the rest of start-up): "[ERROR] Cannot serve
// metrics, trying again in <n>s: <error>" after every failed bind,
// "[INFO] Serving metrics at http://<metrics_addr>/metrics" once bound.
//
// Thread-safety: all Sink calls, Text(), port(), and scrapes may run
// concurrently. Listen is called once, at start-up; the destructor stops
// the retry thread and then the web server.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/errors/errors.h"
#include "lib/metrics/metrics.h"
#include "pkg/exporter/http_server.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace siteagent::exporter {

// Turns a metrics_addr value into the listening address of the web server:
// "host:port" where host is an IPv4 address, a bracketed IPv6 address, a
// name the system resolver knows (its first address is used), or empty
// (every IPv4 address); port is 1 to 65535. The error says what is wrong.
errors::Error ParseListenAddress(std::string_view addr, std::string* listen);

class Exporter : public metrics::Sink {
 public:
  Exporter(std::string_view version, std::string_view githash);
  ~Exporter() override;
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  static constexpr std::chrono::seconds kListenRetry{30};
  // The exposition's media type: the text format, version 0.0.4.
  static constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

  // Parses addr and serves /metrics there, within `limits`. Only an
  // address that does not parse is an error: "metrics_addr \"<addr>\":
  // <reason>". One that cannot be bound now is logged and tried again every
  // `retry` until it binds or the exporter goes away.
  errors::Error Listen(std::string_view addr, std::chrono::steady_clock::duration retry = kListenRetry,
                       const HttpLimits& limits = {});
  // The port bound (useful with port 0 in tests); 0 until then.
  int port() const { return port_.load(); }

  // The exposition a scrape would get now.
  std::string Text() const;

  void StreamOpened() override;
  void StreamEnded(metrics::StreamEnd reason) override;
  void EventHandled(metrics::EventType type, bool ok, metrics::Seconds took) override;
  void NginxRun(metrics::NginxCommand command, metrics::NginxResult result, metrics::Seconds took) override;
  void ChangeApplied() override;
  void EventsQueued(size_t count) override;
  void SiteFiles(size_t count) override;
  void PageWrite(metrics::Page page, bool ok) override;
  void ForbiddenPageRestored() override;
  void SitesRefused(size_t count) override;
  void NginxOutOfStep(bool out_of_step) override;
  void FullSyncCompleted(double unix_seconds) override;
  void SiteFilesDrifted(metrics::Drift kind, size_t count) override;

  // More pages beside /metrics (/healthz, /readyz); before Listen. Each
  // handler must outlive the exporter.
  void AddPage(std::string path, HttpHandler* handler);

 private:
  static constexpr size_t kEventTypes = 5;
  static constexpr size_t kStreamEnds = 3;
  static constexpr size_t kCommands = 2;
  static constexpr size_t kResults = 3;
  static constexpr size_t kPages = 2;
  static constexpr size_t kDriftKinds = 3;

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge* connected_ = nullptr;
  prometheus::Counter* connects_ = nullptr;
  std::array<prometheus::Counter*, kStreamEnds> stream_ends_{};
  std::array<std::array<prometheus::Counter*, 2>, kEventTypes> events_{};  // [type][ok]
  std::array<prometheus::Histogram*, kEventTypes> event_seconds_{};
  std::array<std::array<prometheus::Counter*, kResults>, kCommands> nginx_runs_{};
  std::array<prometheus::Histogram*, kCommands> nginx_seconds_{};
  prometheus::Gauge* queued_ = nullptr;
  prometheus::Gauge* sites_ = nullptr;
  prometheus::Gauge* last_change_ = nullptr;
  std::array<std::array<prometheus::Counter*, 2>, kPages> page_writes_{};  // [page][ok]
  prometheus::Counter* forbidden_restores_ = nullptr;
  prometheus::Gauge* sites_refused_ = nullptr;
  prometheus::Gauge* out_of_step_ = nullptr;
  prometheus::Gauge* last_full_sync_ = nullptr;
  std::array<prometheus::Gauge*, kDriftKinds> drifted_{};
  HttpServer::Routes extra_pages_;  // set before Listen
  // The answer at /metrics.
  class MetricsPage final : public HttpHandler {
   public:
    explicit MetricsPage(const Exporter* exporter) : exporter_(exporter) {}
    HttpResponse Get() override;

   private:
    const Exporter* exporter_;
  };

  // Tries once to bind listen_; sets server_ and port_ when it does.
  errors::Error bind();

  MetricsPage metrics_page_{this};
  std::string addr_;    // as configured; set by Listen before retry_ starts
  std::string listen_;  // the numeric form of addr_ (ParseListenAddress)
  HttpLimits limits_;   // set by Listen before retry_ starts
  std::mutex mu_;
  std::unique_ptr<HttpServer> server_;  // guarded by mu_; stopped before metrics_page_ and the registry go
  std::atomic<int> port_{0};
  std::jthread retry_;  // last: stopped and joined before the members above go
};

}  // namespace siteagent::exporter
