// Full synchronisation of 1,000 websites against a stand-in nginx (a shell
// script): one nginx test and reload for the batch versus one per record.
// Every timed synchronisation changes every site file.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "controller/store.h"
#include "tests/support/fake_nginx.h"
#include "tests/support/temp_dir.h"

namespace siteagent::controller {
namespace {

std::string Records(int count, const std::string& host_suffix) {
  nlohmann::json list = nlohmann::json::array();
  for (int id = 1; id <= count; ++id) {
    list.push_back({{"id", id},
                    {"server_names", {fmt::format("site{}.{}", id, host_suffix)}},
                    {"ports", {"80"}},
                    {"upstreams", {fmt::format("http://10.0.{}.{}:8080", id / 250, id % 250 + 1)}}});
  }
  return list.dump();
}

void BM_FullSync(benchmark::State& state) {
  const bool batched = state.range(0) == 1;
  const int count = static_cast<int>(state.range(1));
  testing::TempDir dir;
  testing::FakeNginx nginx;
  SiteStore store(dir / "sites-enabled/", nginx.options());
  store.set_batched_full_sync(batched);
  const std::string versions[2] = {Records(count, "a.example.com"), Records(count, "b.example.com")};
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
  state.SetLabel(batched ? "batched" : "record by record");
}

// Args: batched (1) or record by record (0), number of websites.
BENCHMARK(BM_FullSync)->Args({1, 1000})->Args({0, 1000})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace siteagent::controller
