// The status document with 10,000 sites (its size, the time to make it and
// to serve it over its unix socket, the model's memory a site), and the
// drift check's cost per run over 10,000 unchanged site files (target: no
// file read, under 50 ms).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "controller/drift.h"
#include "controller/status.h"
#include "model/website_config.h"
#include "pkg/exporter/http_server.h"
#include "tests/support/temp_dir.h"
#include "utils/fd.h"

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

// /status as the daemon serves it: made from the snapshot on the web
// server's thread and read by a client over the unix socket.
class Page final : public exporter::HttpHandler {
 public:
  explicit Page(const StatusModel* model) : model_(model) {}
  exporter::HttpResponse Get() override {
    return {.status = 200,
            .content_type = "application/json",
            .body = StatusJson(*model_->snapshot(), model_->drift().get(), model_->stream(), 1)};
  }

 private:
  const StatusModel* model_;
};

// One GET /status over the socket; the bytes of the answer.
size_t Fetch(const std::string& path) {
  utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  path.copy(sun.sun_path, sizeof sun.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) return 0;
  constexpr std::string_view kRequest = "GET /status HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::write(fd.get(), kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) return 0;
  static char buf[1 << 16];
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  return total;
}

void BM_StatusServed(benchmark::State& state) {
  Node node;
  DriftCheck drift(node.dir.path() + "/", &node.model);
  drift.Run();
  Page page(&node.model);
  const std::string path = node.dir / "status.sock";
  auto listener = exporter::ListenUnix(path);
  if (!listener) return state.SkipWithError(listener.error().message().c_str());
  auto server = exporter::HttpServer::Start(std::move(*listener), {{"/status", &page}}, {});
  if (!server) return state.SkipWithError(server.error().message().c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = Fetch(path);
    if (bytes == 0) return state.SkipWithError("no answer");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusServed)->Unit(benchmark::kMillisecond);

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
