// The event path through a real gRPC stream on loopback, against a
// stand-in nginx, with 300 and with 10,000 site files on disk:
// - the round trip of a "website" event whose record is unchanged (nothing
//   is written, nginx is not run): p50 and p99 over the iterations;
// - 20,000 pings written back to back while the answers are read on another
//   thread: pings answered per second;
// - beside them, the floor: the same round trip with a bare client on the
//   same channel and stream class, answering on the thread that read.
// Round trips report p50, p99 and the whole process's CPU time per round
// trip (server and agent share this machine's cores).
// The INFO line of every website event goes to stderr, as in the daemon.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "controller/channel.h"
#include "controller/controller.h"
#include "controller/store.h"
#include "model/website_config.h"
#include "proto/website/client.h"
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
    // The clock runs an hour ahead: the site files count as long unchanged,
    // as on a node whose records come again, not as just written.
    store_ = std::make_unique<SiteStore>(site_dir, nginx_.options(),
                                         [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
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

double ProcessCpuMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Times round trips of `event` on the server's side of `stream`.
void TimeRoundTrips(benchmark::State& state, WebsiteServer::Stream* stream, const ::website::Event& event) {
  std::vector<double> micros;
  ::website::Response answer;
  const double cpu_before = ProcessCpuMicros();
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
  const double trips = static_cast<double>(micros.size());
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["cpu_us"] = (ProcessCpuMicros() - cpu_before) / trips;
}

void BM_UnchangedWebsiteRoundTrip(benchmark::State& state) {
  Connected agent(static_cast<int>(state.range(0)));
  if (!agent.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  TimeRoundTrips(state, agent.stream(), WebsiteServer::MakeEvent("website", kRecord));
}
// Arg: site files on disk.
BENCHMARK(BM_UnchangedWebsiteRoundTrip)->Arg(300)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor: a client that only reads an event and answers it.
void BM_BareClientRoundTrip(benchmark::State& state) {
  std::promise<WebsiteServer::Stream*> stream;
  std::promise<void> done;
  std::shared_future<void> done_future = done.get_future().share();
  WebsiteServer server([&](grpc::ServerContext*, WebsiteServer::Stream* s) {
    stream.set_value(s);
    done_future.wait();
    return grpc::Status::OK;
  });
  std::thread client([&] {
    ChannelOptions options;
    options.address = server.address();
    std::shared_ptr<grpc::Channel> channel;
    if (Dial(options, &channel).failed()) return;
    grpc::ClientContext ctx;
    std::unique_ptr<website::Website_SubscribeClient> s;
    if (website::NewWebsiteClient(channel)->Subscribe(&ctx, &s).failed()) return;
    ::website::Response answer;
    answer.set_type("website");
    std::unique_ptr<::website::Event> event;
    while (s->Recv(&event).ok() && s->Send(answer).ok()) {
    }
  });
  TimeRoundTrips(state, stream.get_future().get(), WebsiteServer::MakeEvent("website", kRecord));
  done.set_value();
  client.join();
}
BENCHMARK(BM_BareClientRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
