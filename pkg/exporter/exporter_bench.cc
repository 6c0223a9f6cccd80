// What metrics cost: the calls on the event path (an event with its site
// count, an nginx run), one scrape's exposition of the whole registry, and
// a whole scrape over HTTP while one client holds 100 slow connections.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/exporter/exporter.h"
#include "tests/support/http_client.h"

namespace siteagent::exporter {
namespace {

void BM_EventPath(benchmark::State& state) {
  Exporter exporter("1.0.0", "abc");
  for (auto _ : state) {
    exporter.NginxRun(metrics::NginxCommand::kTest, metrics::NginxResult::kOk, metrics::Seconds(0.02));
    exporter.NginxRun(metrics::NginxCommand::kReload, metrics::NginxResult::kOk, metrics::Seconds(0.01));
    exporter.EventHandled(metrics::EventType::kWebsite, true, metrics::Seconds(0.05));
    exporter.SiteFiles(812);
  }
}
BENCHMARK(BM_EventPath);

void BM_Scrape(benchmark::State& state) {
  Exporter exporter("1.0.0", "abc");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = exporter.Text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape);

// One client (127.0.0.1) that keeps `count` connections to the server
// open and sends one more byte of a request that never ends on each of
// them every `tick`; a connection that the server closed is opened again at
// the next tick, as a slowloris does.
class SlowClient {
 public:
  SlowClient(int port, size_t count, std::chrono::milliseconds tick)
      : thread_([this, port, count, tick](std::stop_token stop) { Run(stop, port, count, tick); }) {}

  // Rounds over all connections done so far.
  uint64_t rounds() const { return rounds_.load(); }
  // Connections that the server kept through the last round (open, and
  // past their first byte), and how many times one was opened again.
  size_t held() const { return held_.load(); }
  uint64_t reopened() const { return reopened_.load(); }

 private:
  void Run(std::stop_token stop, int port, size_t count, std::chrono::milliseconds tick) {
    // A request head that never ends: the start line, then one header line
    // after another.
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n";
    const std::string more = "X-Slow: 1\r\n";
    auto byte_at = [&](size_t i) { return i < head.size() ? head[i] : more[(i - head.size()) % more.size()]; };
    std::vector<utils::UniqueFd> conns(count);
    std::vector<size_t> sent(count, 0);
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      size_t held = 0;
      for (size_t i = 0; i < count; ++i) {
        if (conns[i].valid() && testing::ClosedByPeer(conns[i].get())) conns[i].reset();
        if (!conns[i].valid()) {
          if (sent[i] > 0) reopened_.fetch_add(1);
          conns[i] = testing::ConnectFrom(port, "127.0.0.1", std::chrono::milliseconds(100));
          sent[i] = 0;
          if (!conns[i].valid()) continue;
        }
        const char c = byte_at(sent[i]);
        if (!testing::SendAll(conns[i].get(), std::string_view(&c, 1))) {
          conns[i].reset();
          continue;
        }
        if (++sent[i] > 1) ++held;
      }
      held_.store(held);
      rounds_.fetch_add(1);
      (void)wake.wait_for(lock, stop, tick, [] { return false; });
    }
  }

  std::atomic<uint64_t> rounds_{0};
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> reopened_{0};
  std::jthread thread_;  // last: joined before the counters go
};

// The time of one scrape from another address (127.0.0.2, as Prometheus
// would be) while one client holds 100 slow connections, each sending a
// byte every 500 ms. The whole scrape: connect, request, the exposition to
// its end.
void BM_ScrapeBesideSlowClient(benchmark::State& state) {
  Exporter exporter("1.0.0", "abc");
  if (exporter.Listen("127.0.0.1:0") || exporter.port() == 0) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  const size_t connections = static_cast<size_t>(state.range(0));
  SlowClient slow(exporter.port(), connections, std::chrono::milliseconds(500));
  while (slow.rounds() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    const testing::Received reply =
        testing::HttpExchange(exporter.port(), request, "127.0.0.2", std::chrono::seconds(60));
    if (testing::StatusOf(reply.data) != "200") {
      state.SkipWithError("the scrape was not answered");
      break;
    }
  }
  state.counters["slow_held"] = static_cast<double>(slow.held());
  state.counters["slow_reopened"] = static_cast<double>(slow.reopened());
}
BENCHMARK(BM_ScrapeBesideSlowClient)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace siteagent::exporter
