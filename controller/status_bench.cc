// The status document with 10,000 sites (its size and the time to make
// it), and the drift check's cost per run over 10,000 unchanged site files
// (target: no file read, under 50 ms).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fmt/format.h>

#include "controller/drift.h"
#include "controller/status.h"
#include "model/website_config.h"
#include "tests/support/temp_dir.h"

namespace siteagent::controller {
namespace {

constexpr int kSites = 10000;

// A node of kSites confirmed sites, as a full sync leaves it.
struct Node {
  Node() {
    model.BatchBegins(StoreObserver::Batch::kFullSync);
    for (int id = 1; id <= kSites; ++id) {
      testing::WriteFile(dir / fmt::format("IF_backend_{}", id),
                         fmt::format("upstream backend_{0} {{ server 10.0.0.1:80; }}\nserver {{ listen 80; "
                                     "server_name site{0}.example; }}\n",
                                     id));
      model::WebsiteConfig w;
      w.Id = id;
      w.ServerNames = {fmt::format("site{}.example", id), fmt::format("www.site{}.example", id)};
      w.Ports = {"80", "443"};
      model.Record(w, {});
    }
    model.BatchEnds(StoreObserver::Batch::kFullSync, {}, false);
  }
  testing::TempDir dir;
  metrics::Sink sink;
  StatusModel model{dir.path() + "/", &sink, "10.0.0.5:9002"};
};

// Bytes allocated, small and large (mmapped) blocks.
size_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_StatusDocument(benchmark::State& state) {
  const size_t heap_before = HeapInUse();
  Node node;
  const size_t state_bytes = HeapInUse() - heap_before;
  DriftCheck drift(node.dir.path() + "/", &node.model);
  drift.Run();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string doc = StatusJson(*node.model.snapshot(), node.model.drift().get(), node.model.stream(), 1);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["sites"] = kSites;
  state.counters["model_bytes_per_site"] = static_cast<double>(state_bytes) / kSites;
}
BENCHMARK(BM_StatusDocument)->Unit(benchmark::kMillisecond);

void BM_DriftCheckUnchanged(benchmark::State& state) {
  Node node;
  DriftCheck drift(node.dir.path() + "/", &node.model);
  drift.Run();
  const uint64_t before = drift.files_read();
  for (auto _ : state) {
    if (!drift.Run()) state.SkipWithError("check skipped");
  }
  state.counters["files_read"] = static_cast<double>(drift.files_read() - before);
  state.counters["files"] = kSites;
}
BENCHMARK(BM_DriftCheckUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace siteagent::controller
