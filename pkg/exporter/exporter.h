// The Prometheus exporter: a metrics::Sink that keeps the daemon's metrics
// in a prometheus-cpp registry and, once Listen succeeds, serves them in
// Prometheus' text format at http://<metrics_addr>/metrics (plain HTTP, two
// threads of the embedded web server; nothing else is served).
//
// Every series exists from construction with its zero value, so a rate or
// an alert rule finds it before the first event. A scrape only reads the
// values (atomic counters; a short lock per histogram), so it never holds
// up the thread that serves the stream.
//
// Thread-safety: all Sink calls, Text() and scrapes may run concurrently.
// Listen is called once, at start-up.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "lib/metrics/metrics.h"
#include "lib/errors/errors.h"

namespace prometheus {
class Counter;
class Exposer;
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

  // Parses addr and starts serving /metrics there. The error names the
  // address: "metrics_addr \"<addr>\": <reason>".
  errors::Error Listen(std::string_view addr);
  // The port actually bound (useful with port 0 in tests); 0 before Listen.
  int port() const { return port_; }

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

 private:
  static constexpr size_t kEventTypes = 5;
  static constexpr size_t kStreamEnds = 3;
  static constexpr size_t kCommands = 2;
  static constexpr size_t kResults = 3;
  static constexpr size_t kPages = 2;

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
  std::unique_ptr<prometheus::Exposer> exposer_;
  int port_ = 0;
};

}  // namespace siteagent::exporter
