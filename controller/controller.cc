#include "controller/controller.h"

#include <grpcpp/channel.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/log/log.h"
#include "lib/metrics/metrics.h"
#include "lib/sdnotify/sdnotify.h"
#include "model/website_config.h"
#include "proto/website/client.h"

namespace siteagent::controller {
namespace {

log::Logger* const logger = log::GetLogger("controller");

// The answer to every ping.
const website::Response& pong() {
  static const website::Response* const kPong = [] {
    auto* r = new website::Response();
    r->set_type("pong");
    r->set_err(false);
    return r;
  }();
  return *kPong;
}

errors::Error endForShutdown() {
  logger->Infof("Close the stream for shutdown");
  metrics::Current().StreamEnded(metrics::StreamEnd::kShutdown);
  return {};
}

// Reports an open stream's end (other than for shutdown) and returns err.
errors::Error endStream(errors::Error err) {
  metrics::Current().StreamEnded(err.ok() || err.Is(website::EndOfStream()) ? metrics::StreamEnd::kEof
                                                                            : metrics::StreamEnd::kError);
  return err;
}

// Answers a website event with the result of its operation; *ok tells
// whether that result was a success.
errors::Error answer(website::Website_SubscribeClient* stream, const std::string& eventType,
                     const errors::Error& result, bool* ok) {
  *ok = result.ok();
  if (result.failed()) {
    logger->Error(result);
    return sendResponse(stream, eventType, result.message());
  }
  return sendResponse(stream, eventType, "");
}

// Reads the stream ahead on a thread of its own into a bounded queue, so
// that events that arrive while one is being applied are there to be taken
// together. The reading thread stops at the stream's end (the end is queued
// as the last item) or when the queue is destroyed; the stream must outlive
// the queue.
class ReadAhead {
 public:
  // The queue holds at most this many events or this much payload; when it
  // is full, reading waits.
  static constexpr size_t kMaxEvents = 1000;
  static constexpr size_t kMaxBytes = 16u << 20;

  // One item: an event, or the error that ended the stream.
  struct Item {
    std::unique_ptr<website::Event> event;
    errors::Error err;
  };

  explicit ReadAhead(website::Website_SubscribeClient* stream)
      : stream_(stream), thread_([this] { Read(); }) {}
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    stream_->Context()->TryCancel();  // ends a blocked read
    thread_.join();
    metrics::Current().EventsQueued(0);
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Waits for the next item and takes it; an empty item (no event, no
  // error) once Interrupt was called.
  Item Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return interrupted_ || !items_.empty(); });
    if (interrupted_) return {};
    return PopLocked();
  }

  // Takes the next item without waiting when it is an event that `accept`
  // takes (accept may move it out); never once interrupted.
  template <typename Accept>
  bool TakeIf(Accept accept) {
    std::unique_lock lock(mu_);
    if (interrupted_ || items_.empty() || items_.front().event == nullptr) return false;
    if (!accept(items_.front().event)) return false;
    PopLocked();
    return true;
  }

  // Makes Take return at once, from now on, with an empty item. Any thread.
  void Interrupt() {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  // Drops what is queued until the stream's end is read; false when
  // `deadline` passes first.
  bool WaitForEnd(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!items_.empty() && items_.front().event != nullptr) PopLocked();
      if (!items_.empty()) return true;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && items_.empty()) return false;
    }
  }

 private:
  Item PopLocked() {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.event != nullptr) {
      bytes_ -= item.event->ByteSizeLong();
      metrics::Current().EventsQueued(--events_);
    }
    cv_.notify_all();
    return item;
  }

  void Read() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (items_.size() < kMaxEvents && bytes_ < kMaxBytes); });
        if (stop_) return;
      }
      Item item;
      item.err = stream_->Recv(&item.event);
      const bool end = item.err.failed();
      {
        std::lock_guard lock(mu_);
        if (item.event != nullptr) {
          bytes_ += item.event->ByteSizeLong();
          metrics::Current().EventsQueued(++events_);
        }
        items_.push_back(std::move(item));
      }
      cv_.notify_all();
      if (end) return;
    }
  }

  website::Website_SubscribeClient* const stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  size_t bytes_ = 0;   // payload of the queued events
  size_t events_ = 0;  // queued events (the stream's end is not one)
  bool interrupted_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts when the rest is ready
};

// How long this side's end of a stream waits for the server to read the
// answers already sent and end the call, before the call is cancelled.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// Ends the stream from this side: half-closes it, so that the answers
// already sent reach the server ahead of the end, and waits (up to
// kCloseGrace) for the server to end the call. A cancellation at the
// deadline ends a half-close that does not get through.
void closeStream(website::Website_SubscribeClient* stream, ReadAhead* queue) {
  const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return closed; })) stream->Context()->TryCancel();
  });
  if (stream->CloseSend().ok() && !queue->WaitForEnd(deadline)) {
    logger->Debugf("The server did not end the stream within {}s of its close", kCloseGrace.count());
  }
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
  timer.join();
}

// Carries the shutdown token to the connection. While the stream is being
// opened a shutdown cancels the call; once the stream is open it interrupts
// the queue, so that the serving thread ends the stream itself, but never
// while an event (or a run) is being applied: that finishes and is
// answered first. The token's callback may run on another thread, even
// after Unregister returned, so it holds the shared state and finds the
// call and the queue gone once they are detached.
class ShutdownWatch {
 public:
  ShutdownWatch(utils::CancelToken* token, grpc::ClientContext* ctx)
      : token_(token), state_(std::make_shared<State>()) {
    state_->ctx = ctx;
    if (token_ != nullptr) {
      id_ = token_->Register([state = state_] {
        std::lock_guard lock(state->mu);
        state->requested = true;
        if (state->queue != nullptr) {
          state->queue->Interrupt();
        } else if (state->ctx != nullptr) {
          state->ctx->TryCancel();
        }
      });
    }
  }
  ~ShutdownWatch() {
    if (token_ != nullptr) token_->Unregister(id_);
    std::lock_guard lock(state_->mu);
    state_->ctx = nullptr;
    state_->queue = nullptr;
  }
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  // While the returned value lives, a shutdown interrupts `queue` (at once
  // when it came already) instead of cancelling the call.
  class Attachment {
   public:
    explicit Attachment(ShutdownWatch* watch) : watch_(watch) {}
    ~Attachment() {
      std::lock_guard lock(watch_->state_->mu);
      watch_->state_->queue = nullptr;
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

   private:
    ShutdownWatch* const watch_;
  };
  [[nodiscard]] Attachment Attach(ReadAhead* queue) {
    std::lock_guard lock(state_->mu);
    state_->queue = queue;
    if (state_->requested) queue->Interrupt();
    return Attachment(this);
  }

  bool Requested() const {
    std::lock_guard lock(state_->mu);
    return state_->requested;
  }

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* ctx = nullptr;
    ReadAhead* queue = nullptr;
    bool requested = false;
  };
  utils::CancelToken* const token_;
  std::shared_ptr<State> state_;
  int id_ = 0;
};

// Reports one served event: its result, its time from take-up to answer,
// and the site files there are after it.
void report(metrics::EventType type, bool ok, std::chrono::steady_clock::time_point taken_up, size_t sites) {
  metrics::Current().EventHandled(type, ok, std::chrono::steady_clock::now() - taken_up);
  metrics::Current().SiteFiles(sites);
}

// Applies one event and answers it; a "website" event takes with it every
// further "website" event already read whose payload decodes, and the run
// is applied as one batch and answered event by event, in order. Every
// event served is reported, in stream order, with its own result and time.
// Returns the error that ends the stream: a "website" payload that does
// not decode, or a failed send.
errors::Error serveEvent(const website::Event& event, std::chrono::steady_clock::time_point taken_up,
                         ReadAhead* queue, website::Website_SubscribeClient* stream, SiteStore* store) {
  const std::string& type = event.type();
  const metrics::EventType kind = metrics::EventTypeOf(type);
  bool ok = true;
  errors::Error err;
  if (type == "ping") {
    err = stream->Send(pong());
  } else if (type == "website") {
    logger->Infof("Update website with config: {}", event.msg());
    std::vector<model::WebsiteConfig> run(1);
    if (err = model::DecodeWebsiteConfig(event.msg(), &run[0]); err.failed()) {
      report(kind, false, taken_up, store->SiteFileCount());
      return err;
    }
    std::vector<std::chrono::steady_clock::time_point> taken_up_at{taken_up};
    while (queue->TakeIf([&](const std::unique_ptr<website::Event>& next) {
      if (next->type() != "website") return false;
      model::WebsiteConfig config;
      if (model::DecodeWebsiteConfig(next->msg(), &config).failed()) return false;  // ends the run
      logger->Debugf("Got message Type {}, Msg: {}", next->type(), next->msg());
      logger->Infof("Update website with config: {}", next->msg());
      run.push_back(std::move(config));
      taken_up_at.push_back(std::chrono::steady_clock::now());
      return true;
    })) {
    }
    if (run.size() == 1) {
      sdnotify::Status(fmt::format("applying website {}", run[0].Id));
      err = answer(stream, type, store->generateConfigAndReload(run[0]), &ok);
    } else {
      sdnotify::Status(fmt::format("applying {} website events", run.size()));
      logger->Debugf("Apply {} website events as one batch", run.size());
      const std::vector<errors::Error> results = store->generateConfigsAndReload(run);
      const size_t sites = store->SiteFileCount();
      for (size_t i = 0; i < results.size(); ++i) {
        err = answer(stream, type, results[i], &ok);
        report(kind, ok, taken_up_at[i], sites);
        if (err.failed()) return err;
      }
      return {};
    }
  } else if (type == "fullWebsite") {
    sdnotify::Status("applying fullWebsite");
    err = answer(stream, type, store->generateFullConfigAndReload(event.msg()), &ok);
  } else if (type == "deleteWebsite") {
    sdnotify::Status("applying deleteWebsite");
    err = answer(stream, type, store->deleteConfigAndReload(event.msg()), &ok);
  }  // other kinds are ignored
  report(kind, ok, taken_up, store->SiteFileCount());
  return err;
}

// Whether an event of this type may change the site files (and so showed
// an "applying" status).
bool changesSites(metrics::EventType type) {
  return type == metrics::EventType::kWebsite || type == metrics::EventType::kFullWebsite ||
         type == metrics::EventType::kDeleteWebsite;
}

}  // namespace

errors::Error sendResponse(website::Website_SubscribeClient* stream, std::string_view eventType,
                           std::string_view errMsg) {
  website::Response response;
  response.set_type(std::string(eventType));
  response.set_err(!errMsg.empty());
  response.set_msg(std::string(errMsg));
  return stream->Send(response);
}

errors::Error websiteHandler(website::WebsiteClient* client, SiteStore* store, utils::CancelToken* shutdown,
                             std::string_view peer) {
  // Declared in this order so that the stream goes first and the context last.
  grpc::ClientContext ctx;
  ShutdownWatch watch(shutdown, &ctx);
  std::unique_ptr<website::Website_SubscribeClient> stream;

  if (errors::Error err = client->Subscribe(&ctx, &stream); err.failed()) {
    if (watch.Requested()) return endForShutdown();
    logger->Errorf("Subscribe failed: {}", err);
    return err;
  }
  ReadAhead queue(stream.get());
  const ShutdownWatch::Attachment attached = watch.Attach(&queue);
  const std::string connected = fmt::format("connected to {}", peer);
  metrics::Current().StreamOpened();
  metrics::Current().SiteFiles(store->SiteFileCount());
  sdnotify::Status(connected);
  for (;;) {
    ReadAhead::Item item = queue.Take();
    std::unique_ptr<website::Event>& event = item.event;
    errors::Error& err = item.err;
    if (event == nullptr && err.ok()) {  // interrupted: shutdown
      closeStream(stream.get(), &queue);
      return endForShutdown();
    }
    if (err.Is(website::EndOfStream())) {
      logger->Infof("Recv EOF from webserver");
      return endStream({});
    }
    if (err.failed()) {
      logger->Errorf("Handle failed: {}", err);
      return endStream(err);
    }
    logger->Debugf("Got message Type {}, Msg: {}", event->type(), event->msg());
    err = serveEvent(*event, std::chrono::steady_clock::now(), &queue, stream.get(), store);
    if (changesSites(metrics::EventTypeOf(event->type()))) sdnotify::Status(connected);
    if (err.failed()) {
      closeStream(stream.get(), &queue);
      return endStream(err);
    }
  }
}

errors::Error Handle(const ChannelOptions& channel, SiteStore* store, utils::CancelToken* shutdown) {
  logger->Infof("Connect mgt-webserver at {}", channel.address);
  sdnotify::Status(fmt::format("connecting to {}", channel.address));
  // The channel connects in the background when the stream is opened. It is
  // closed when the last reference goes, at the end of this function; that
  // cannot fail.
  std::shared_ptr<grpc::Channel> conn;
  if (errors::Error err = Dial(channel, &conn)) {
    logger->Errorf("Fail to dial: {}", err);
    return err;
  }
  std::unique_ptr<website::WebsiteClient> client = website::NewWebsiteClient(conn);
  errors::Error err = websiteHandler(client.get(), store, shutdown, channel.address);
  if (website::HasCode(err, grpc::StatusCode::RESOURCE_EXHAUSTED)) {
    logger->Errorf(
        "Stream ended with ResourceExhausted: a message over the receive limit of {} MiB (such as a large "
        "fullWebsite) ends the stream; raise mgt_max_message_mib (up to {})",
        channel.max_message_mib, kMaxMaxMessageMib);
  }
  return err;
}

errors::Error Handle(const std::string& mgt_addr, SiteStore* store, utils::CancelToken* shutdown) {
  ChannelOptions channel;
  channel.address = mgt_addr;
  return Handle(channel, store, shutdown);
}

}  // namespace siteagent::controller
