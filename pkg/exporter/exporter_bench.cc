// What metrics cost: the calls on the event path (an event with its site
// count, an nginx run), and one scrape's exposition of the whole registry.
#include <benchmark/benchmark.h>

#include "pkg/exporter/exporter.h"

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

}  // namespace
}  // namespace siteagent::exporter
