// The event path through a real gRPC stream on loopback, against a
// stand-in nginx, with 300 and with 10,000 site files on disk:
// - the round trip of a "website" event whose record is unchanged (nothing
//   is written, nginx is not run): p50 and p99 over the iterations;
// - 20,000 pings written back to back while the answers are read on another
//   thread: pings answered per second.
// The INFO line of every website event goes to stderr, as in the daemon.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "controller/controller.h"
#include "controller/store.h"
#include "model/website_config.h"
#include "tests/support/fake_nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/website_server.h"

namespace siteagent::controller {
namespace {

using testing::WebsiteServer;

constexpr char kRecord[] =
    R"({"id":1,"server_names":["site1.example.com"],"ports":["80"],"upstreams":["http://127.0.0.1:8080"]})";

// A connected agent: Handle runs on a thread of its own against a server
// whose one stream is handed to the benchmark; the stream ends when the
// fixture goes.
class Connected {
 public:
  explicit Connected(int site_files)
      : server_([this](grpc::ServerContext*, WebsiteServer::Stream* stream) {
          stream_.set_value(stream);
          done_.get_future().wait();
          return grpc::Status::OK;
        }) {
    const std::string site_dir = dir_ / "sites-enabled/";
    store_ = std::make_unique<SiteStore>(site_dir, nginx_.options());
    model::WebsiteConfig config;
    if (model::DecodeWebsiteConfig(kRecord, &config).failed() || store_->generateConfigAndReload(config).failed()) {
      ok_ = false;
    }
    for (int id = 2; id <= site_files; ++id) {
      const std::string path = fmt::format("{}IF_backend_{}", site_dir, id);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) ok_ = false;
      if (fd >= 0) ::close(fd);
    }
    agent_ = std::thread([this] { Handle(server_.address(), store_.get(), nullptr).IgnoreError(); });
    stream_future_ = stream_.get_future();
  }
  ~Connected() {
    done_.set_value();
    agent_.join();
  }

  bool ok() const { return ok_ && server_.ok(); }
  WebsiteServer::Stream* stream() { return stream_future_.get(); }

 private:
  testing::TempDir dir_;
  testing::FakeNginx nginx_;
  std::unique_ptr<SiteStore> store_;
  std::promise<WebsiteServer::Stream*> stream_;
  std::shared_future<WebsiteServer::Stream*> stream_future_;
  std::promise<void> done_;
  WebsiteServer server_;
  std::thread agent_;
  bool ok_ = true;
};

void BM_UnchangedWebsiteRoundTrip(benchmark::State& state) {
  Connected agent(static_cast<int>(state.range(0)));
  if (!agent.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  WebsiteServer::Stream* stream = agent.stream();
  const ::website::Event event = WebsiteServer::MakeEvent("website", kRecord);
  std::vector<double> micros;
  ::website::Response answer;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!stream->Write(event) || !stream->Read(&answer) || answer.err()) {
      state.SkipWithError("round trip failed");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
// Arg: site files on disk.
BENCHMARK(BM_UnchangedWebsiteRoundTrip)->Arg(300)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PipelinedPings(benchmark::State& state) {
  constexpr int kPings = 20000;
  Connected agent(static_cast<int>(state.range(0)));
  if (!agent.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  WebsiteServer::Stream* stream = agent.stream();
  const ::website::Event ping = WebsiteServer::MakeEvent("ping", "");
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kPings; ++i) {
        if (!stream->Write(ping)) return;
      }
    });
    ::website::Response answer;
    int answered = 0;
    while (answered < kPings && stream->Read(&answer)) ++answered;
    writer.join();
    if (answered < kPings) {
      state.SkipWithError("stream ended early");
      break;
    }
  }
  state.counters["pings_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPings, benchmark::Counter::kIsRate);
}
// Arg: site files on disk.
BENCHMARK(BM_PipelinedPings)->Arg(300)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace siteagent::controller
