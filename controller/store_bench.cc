// Against a stand-in nginx (a shell script), with the site files on the
// disk of the temporary directory:
// - full synchronisation of 1,000 and 10,000 websites: every timed
//   synchronisation changes every site file;
// - a burst of 100 or 1,000 single website records applied as one batch
//   versus one by one, with nothing refused or with one refused record in
//   the middle;
// - a record that changes nothing.
#include <benchmark/benchmark.h>

#include "controller/store.h"
#include "model/website_config.h"
#include "model/website_list.h"
#include "tests/support/fake_nginx.h"
#include "tests/support/temp_dir.h"

namespace siteagent::controller {
namespace {

model::WebsiteConfig Record(int id, const std::string& host_suffix) {
  model::WebsiteConfig w;
  w.Id = id;
  w.ServerNames = {fmt::format("site{}.{}", id, host_suffix)};
  w.Ports = {"80"};
  w.Upstreams = {fmt::format("http://10.0.{}.{}:8080", id / 250, id % 250 + 1)};
  return w;
}

std::vector<model::WebsiteConfig> Records(int count, const std::string& host_suffix) {
  std::vector<model::WebsiteConfig> list;
  for (int id = 1; id <= count; ++id) list.push_back(Record(id, host_suffix));
  return list;
}

void BM_FullSync(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  testing::TempDir dir;
  testing::FakeNginx nginx;
  SiteStore store(dir / "sites-enabled/", nginx.options());
  const model::WebsiteList versions[2] = {Records(count, "a.example.com"), Records(count, "b.example.com")};
  // The site files exist before the first timed run.
  if (store.generateFullConfigAndReload(versions[0])) state.SkipWithError("initial synchronisation failed");
  nginx.ClearCalls();

  int next = 1;
  for (auto _ : state) {
    errors::Error err = store.generateFullConfigAndReload(versions[next]);
    if (err) state.SkipWithError(err.message().c_str());
    next ^= 1;
  }
  state.counters["nginx_runs"] =
      benchmark::Counter(static_cast<double>(nginx.Calls().size()), benchmark::Counter::kAvgIterations);
}

// Arg: number of websites.
BENCHMARK(BM_FullSync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_WebsiteBurst(benchmark::State& state) {
  const bool batched = state.range(0) == 1;
  const int count = static_cast<int>(state.range(1));
  const bool one_refused = state.range(2) == 1;
  testing::TempDir dir;
  testing::FakeNginx nginx;
  const std::string site_dir = dir / "sites-enabled";
  nginx.RefuseWhileSiteHas(site_dir, "refused.example.com");
  SiteStore store(site_dir + "/", nginx.options());
  if (store.generateFullConfigAndReload(Records(count, "a.example.com"))) {
    state.SkipWithError("initial synchronisation failed");
  }
  std::vector<model::WebsiteConfig> versions[2];
  for (int v = 0; v < 2; ++v) {
    for (int id = 1; id <= count; ++id) versions[v].push_back(Record(id, v == 0 ? "b.example.com" : "a.example.com"));
    if (one_refused) versions[v][static_cast<size_t>(count / 2)].ServerNames = {"refused.example.com"};
  }
  const model::WebsiteList lists[2] = {versions[0], versions[1]};
  nginx.ClearCalls();

  int next = 0;
  size_t errors = 0;
  for (auto _ : state) {
    if (batched) {
      for (const auto& err : store.generateConfigsAndReload(lists[next])) errors += err.failed();
    } else {
      for (const auto& w : versions[next]) errors += store.generateConfigAndReload(w).failed();
    }
    next ^= 1;
  }
  state.counters["nginx_runs"] =
      benchmark::Counter(static_cast<double>(nginx.Calls().size()), benchmark::Counter::kAvgIterations);
  state.counters["refused"] = benchmark::Counter(static_cast<double>(errors), benchmark::Counter::kAvgIterations);
  state.SetLabel(batched ? "batch" : "one by one");
}

// Args: batch (1) or one by one (0), number of events, one refused (1).
BENCHMARK(BM_WebsiteBurst)
    ->Args({1, 100, 0})
    ->Args({0, 100, 0})
    ->Args({1, 100, 1})
    ->Args({0, 100, 1})
    ->Args({1, 1000, 0})
    ->Args({0, 1000, 0})
    ->Args({1, 1000, 1})
    ->Args({0, 1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A record whose site file already holds its text: nothing is written and
// nginx is not run.
void BM_UnchangedRecord(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakeNginx nginx;
  // An hour ahead: the file counts as long unchanged (see the controller's
  // benchmark); `Arg(0)` reads it every time.
  SiteStore store(dir / "sites-enabled/", nginx.options(), [&state] {
    return std::chrono::system_clock::now() + std::chrono::hours(state.range(0));
  });
  const model::WebsiteConfig record = Record(1, "a.example.com");
  if (store.generateConfigAndReload(record)) state.SkipWithError("first write failed");
  for (auto _ : state) {
    if (store.generateConfigAndReload(record)) state.SkipWithError("unchanged record failed");
  }
}
// Arg: hours the clock runs ahead (0: the file was just written).
BENCHMARK(BM_UnchangedRecord)->Arg(0)->Arg(1);

}  // namespace
}  // namespace siteagent::controller
