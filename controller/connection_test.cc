#include "controller/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "controller/controller.h"
#include "proto/website/client.h"
#include "tests/support/census.h"
#include "tests/support/fake_nginx.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace siteagent::controller {
namespace {

constexpr auto kBound = std::chrono::seconds(20);  // upper bound of every wait

// The management server's side of a FakeStream: it queues events, ends the
// call, or freezes (never ends it, even after the agent's half-close).
struct Peer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<website::Event> events;
  bool ended = false;  // by the server, or after the agent's half-close
  bool server_ended = false;
  bool cancelled = false;
  bool frozen = false;
  bool half_closed = false;
  bool interrupted = false;  // an interrupt not yet taken by a Recv
  int answers = 0;
  int failed_sends = 0;  // sends on a call that was over

  void Push(const std::string& type, const std::string& msg) {
    website::Event e;
    e.set_type(type);
    e.set_msg(msg);
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void End() {
    std::lock_guard lock(mu);
    ended = server_ended = true;
    cv.notify_all();
  }
};

// A call without gRPC, in the order gRPC keeps: the events queued before
// the end are read first.
class FakeStream final : public EventStream {
 public:
  explicit FakeStream(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

  errors::Error Open() override {
    std::lock_guard lock(peer_->mu);
    return peer_->cancelled ? errors::New("rpc error: code = Canceled desc = cancelled while opening")
                            : errors::Error();
  }
  errors::Error Recv(std::unique_ptr<website::Event>* event) override {
    std::unique_lock lock(peer_->mu);
    peer_->cv.wait(lock, [&] {
      return peer_->cancelled || !peer_->events.empty() || peer_->ended || peer_->interrupted;
    });
    if (peer_->cancelled) return errors::New("rpc error: code = Canceled desc = Cancelled");
    if (peer_->interrupted) {
      peer_->interrupted = false;
      return website::Interrupted();
    }
    if (peer_->events.empty()) return website::EndOfStream();
    *event = std::make_unique<website::Event>(std::move(peer_->events.front()));
    peer_->events.pop_front();
    return {};
  }
  errors::Error Flush() override { return {}; }
  errors::Error Send(const website::Response&, bool) override {
    std::lock_guard lock(peer_->mu);
    if (peer_->cancelled || peer_->ended || peer_->half_closed) {
      ++peer_->failed_sends;
      if (peer_->server_ended) return website::EndOfStream();  // as the gRPC stream gives it
      return errors::New("rpc error: code = Canceled desc = Cancelled");
    }
    ++peer_->answers;
    return {};
  }
  errors::Error CloseSend(std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(peer_->mu);
    peer_->half_closed = true;
    if (!peer_->frozen) {
      peer_->events.clear();  // the server reads the half-close and ends the call
      peer_->ended = true;
    }
    peer_->cv.notify_all();
    return {};
  }
  void Cancel() override {
    std::lock_guard lock(peer_->mu);
    peer_->cancelled = true;
    peer_->cv.notify_all();
  }
  void Interrupt() override {
    std::lock_guard lock(peer_->mu);
    peer_->interrupted = true;
    peer_->cv.notify_all();
  }

 private:
  std::shared_ptr<Peer> peer_;
};

// Streams ended at random moments, one rule per way of ending:
// - shutdown, or a payload that does not decode (this side ends it): every
//   event served was answered, no answer failed, the stream was half-closed;
// - the server ends it: at most one answer finds the call over, and then
//   nothing more is sent; the next connection follows;
// - a frozen peer (never ends the call): dropped within the close grace.
// Afterwards no reading thread and no descriptor is left.
TEST(ConnectionStressTest, StreamsEndedAtRandomMoments) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sites-enabled").c_str(), 0755), 0);
  testing::FakeNginx nginx;
  SiteStore store(dir / "sites-enabled", nginx.options());
  size_t fds = 0;
  enum Case { kShutdown, kBadPayload, kServerEnds, kFrozen, kCases };
  for (int round = 0; round < 60; ++round) {
    if (round == 1) fds = testing::OpenDescriptors();  // after what the first round sets up once
    const Case c = static_cast<Case>(rng() % kCases);
    const int before = static_cast<int>(rng() % 40);
    const auto delay = std::chrono::microseconds(rng() % 3000);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round << " case " << c);
    auto peer = std::make_shared<Peer>();
    peer->frozen = c == kFrozen;
    testing::RecordingSink sink;
    utils::CancelToken shutdown;
    for (int i = 0; i < before; ++i) peer->Push("ping", "");
    if (c == kBadPayload) {
      peer->Push("website", "{");
      peer->Push("ping", "");
    }
    auto served = std::async(std::launch::async, [&] {
      return Serve(std::make_unique<FakeStream>(peer), &store, &shutdown, "fake");
    });
    std::this_thread::sleep_for(delay);
    std::chrono::steady_clock::time_point stop_at;
    if (c == kShutdown || c == kFrozen) {
      stop_at = std::chrono::steady_clock::now();
      shutdown.Cancel();
    } else if (c == kServerEnds) {
      peer->End();
    }
    ASSERT_EQ(served.wait_for(kBound), std::future_status::ready);
    const errors::Error err = served.get();
    const int pings_served = static_cast<int>(sink.lines("event ping").size());
    std::lock_guard lock(peer->mu);
    switch (c) {
      case kShutdown:
      case kFrozen:
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(peer->answers, pings_served);
        EXPECT_EQ(peer->failed_sends, 0);
        EXPECT_TRUE(peer->half_closed || sink.lines("stream open").empty());
        if (c == kFrozen) {
          EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(1500));
        }
        break;
      case kBadPayload:
        EXPECT_TRUE(err.failed());
        EXPECT_EQ(peer->answers, before);
        EXPECT_EQ(peer->failed_sends, 0);
        EXPECT_TRUE(peer->half_closed);
        break;
      case kServerEnds:
        // The first answer that finds the call over ends the serving.
        EXPECT_TRUE(err.ok() || err.Is(website::EndOfStream())) << err.message();
        EXPECT_LE(peer->failed_sends, 1);
        EXPECT_EQ(peer->answers + peer->failed_sends, pings_served);
        break;
      case kCases:
        break;
    }
  }
  EXPECT_EQ(testing::ThreadsNamed("sa-stream-read"), 0u);
  EXPECT_LE(testing::OpenDescriptorsSettled(fds, kBound), fds);
}

// A shutdown that comes while the call is opened ends the opening; a
// shutdown that came before ends it before anything is served.
TEST(ConnectionStressTest, ShutdownBeforeTheCallIsOpen) {
  testing::TempDir dir;
  testing::FakeNginx nginx;
  SiteStore store(dir / "sites-enabled", nginx.options());
  utils::CancelToken shutdown;
  shutdown.Cancel();
  auto peer = std::make_shared<Peer>();
  peer->Push("ping", "");
  EXPECT_TRUE(Serve(std::make_unique<FakeStream>(peer), &store, &shutdown).ok());
  EXPECT_EQ(peer->answers, 0);
  EXPECT_TRUE(peer->cancelled);
}

}  // namespace
}  // namespace siteagent::controller
