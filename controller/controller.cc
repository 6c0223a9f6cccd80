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

// Ends the stream when the shutdown token is cancelled, but never while an
// event is being applied: a cancellation that arrives then is carried out
// when the event has been answered. The token's callback may run on another
// thread, even after Unregister returned, so it holds the shared state and
// finds the context gone once the canceller is destroyed.
class StreamCanceller {
 public:
  StreamCanceller(utils::CancelToken* token, grpc::ClientContext* ctx)
      : token_(token), state_(std::make_shared<State>()) {
    state_->ctx = ctx;
    if (token_ != nullptr) {
      id_ = token_->Register([state = state_] {
        std::lock_guard lock(state->mu);
        state->requested = true;
        if (!state->busy && state->ctx != nullptr) state->ctx->TryCancel();
      });
    }
  }
  ~StreamCanceller() {
    if (token_ != nullptr) token_->Unregister(id_);
    std::lock_guard lock(state_->mu);
    state_->ctx = nullptr;
  }
  StreamCanceller(const StreamCanceller&) = delete;
  StreamCanceller& operator=(const StreamCanceller&) = delete;

  // Marks the start of applying an event; false when shutdown came first.
  bool BeginEvent() {
    std::lock_guard lock(state_->mu);
    if (state_->requested) return false;
    state_->busy = true;
    return true;
  }

  // Marks the end of an event; ends the stream if shutdown came meanwhile.
  void EndEvent() {
    std::lock_guard lock(state_->mu);
    state_->busy = false;
    if (state_->requested) state_->ctx->TryCancel();
  }

  bool Requested() const {
    std::lock_guard lock(state_->mu);
    return state_->requested;
  }

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* ctx = nullptr;
    bool busy = false;
    bool requested = false;
  };
  utils::CancelToken* const token_;
  std::shared_ptr<State> state_;
  int id_ = 0;
};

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
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Waits for the next item and takes it.
  Item Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    return PopLocked();
  }

  // Takes the next item without waiting when it is an event that `accept`
  // takes (accept may move it out).
  template <typename Accept>
  bool TakeIf(Accept accept) {
    std::unique_lock lock(mu_);
    if (items_.empty() || items_.front().event == nullptr) return false;
    if (!accept(items_.front().event)) return false;
    PopLocked();
    return true;
  }

 private:
  Item PopLocked() {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.event != nullptr) bytes_ -= item.event->ByteSizeLong();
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
        if (item.event != nullptr) bytes_ += item.event->ByteSizeLong();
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
  size_t bytes_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts when the rest is ready
};

// Applies one event and answers it; a "website" event takes with it every
// further "website" event already read whose payload decodes, and the run
// is applied as one batch and answered event by event, in order. Returns
// the error that ends the stream: a "website" payload that does not decode,
// or a failed send. *ok is false when the answer to `event` carries an error
// or the event ended the stream; the further events of a run are counted
// here, each with its own result and time from its take-up to its answer.
errors::Error serveEvent(const website::Event& event, ReadAhead* queue, website::Website_SubscribeClient* stream,
                         SiteStore* store, bool* ok) {
  *ok = true;
  const std::string& type = event.type();
  if (type == "ping") return stream->Send(pong());
  if (type == "website") {
    logger->Infof("Update website with config: {}", event.msg());
    std::vector<model::WebsiteConfig> run(1);
    if (errors::Error err = model::DecodeWebsiteConfig(event.msg(), &run[0]); err.failed()) {
      *ok = false;
      return err;
    }
    std::vector<std::chrono::steady_clock::time_point> taken_up(1);  // of the further events
    while (queue->TakeIf([&](const std::unique_ptr<website::Event>& next) {
      if (next->type() != "website") return false;
      model::WebsiteConfig config;
      if (model::DecodeWebsiteConfig(next->msg(), &config).failed()) return false;  // ends the run
      logger->Debugf("Got message Type {}, Msg: {}", next->type(), next->msg());
      logger->Infof("Update website with config: {}", next->msg());
      run.push_back(std::move(config));
      taken_up.push_back(std::chrono::steady_clock::now());
      return true;
    })) {
    }
    if (run.size() == 1) {
      sdnotify::Status(fmt::format("applying website {}", run[0].Id));
      return answer(stream, type, store->generateConfigAndReload(run[0]), ok);
    }
    sdnotify::Status(fmt::format("applying {} website events", run.size()));
    logger->Debugf("Apply {} website events as one batch", run.size());
    const std::vector<errors::Error> results = store->generateConfigsAndReload(run);
    for (size_t i = 0; i < results.size(); ++i) {
      bool answered_ok = true;
      if (errors::Error err = answer(stream, type, results[i], i == 0 ? ok : &answered_ok); err.failed()) return err;
      if (i > 0) {
        metrics::Current().EventHandled(metrics::EventType::kWebsite, answered_ok,
                                        std::chrono::steady_clock::now() - taken_up[i]);
      }
    }
    return {};
  }
  if (type == "fullWebsite") {
    sdnotify::Status("applying fullWebsite");
    return answer(stream, type, store->generateFullConfigAndReload(event.msg()), ok);
  }
  if (type == "deleteWebsite") {
    sdnotify::Status("applying deleteWebsite");
    return answer(stream, type, store->deleteConfigAndReload(event.msg()), ok);
  }
  return {};  // other kinds are ignored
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
  StreamCanceller canceller(shutdown, &ctx);
  std::unique_ptr<website::Website_SubscribeClient> stream;

  if (errors::Error err = client->Subscribe(&ctx, &stream); err.failed()) {
    if (canceller.Requested()) return endForShutdown();
    logger->Errorf("Subscribe failed: {}", err);
    return err;
  }
  ReadAhead queue(stream.get());
  const std::string connected = fmt::format("connected to {}", peer);
  metrics::Current().StreamOpened();
  metrics::Current().SiteFiles(store->SiteFileCount());
  sdnotify::Status(connected);
  for (;;) {
    ReadAhead::Item item = queue.Take();
    std::unique_ptr<website::Event>& event = item.event;
    errors::Error& err = item.err;
    if (err.Is(website::EndOfStream())) {
      logger->Infof("Recv EOF from webserver");
      return endStream({});
    }
    if (err.failed()) {
      if (canceller.Requested()) return endForShutdown();
      logger->Errorf("Handle failed: {}", err);
      return endStream(err);
    }
    logger->Debugf("Got message Type {}, Msg: {}", event->type(), event->msg());
    if (!canceller.BeginEvent()) return endForShutdown();
    const metrics::EventType type = metrics::EventTypeOf(event->type());
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    err = serveEvent(*event, &queue, stream.get(), store, &ok);
    metrics::Current().EventHandled(type, ok, std::chrono::steady_clock::now() - start);
    metrics::Current().SiteFiles(store->SiteFileCount());
    if (changesSites(type)) sdnotify::Status(connected);
    canceller.EndEvent();
    if (err.failed()) return endStream(err);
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
