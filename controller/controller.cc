#include "controller/controller.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>
#include <mutex>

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

// Applies one event and answers it. Returns the error that ends the stream:
// a "website" payload that does not decode, or a failed send. *ok is false
// when the answer carries an error or the event ended the stream.
errors::Error serveEvent(const website::Event& event, website::Website_SubscribeClient* stream, SiteStore* store,
                         bool* ok) {
  *ok = true;
  const std::string& type = event.type();
  if (type == "ping") return stream->Send(pong());
  if (type == "website") {
    logger->Infof("Update website with config: {}", event.msg());
    model::WebsiteConfig config;
    if (errors::Error err = model::DecodeWebsiteConfig(event.msg(), &config); err.failed()) {
      *ok = false;
      return err;
    }
    sdnotify::Status(fmt::format("applying website {}", config.Id));
    return answer(stream, type, store->generateConfigAndReload(config), ok);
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
  const std::string connected = fmt::format("connected to {}", peer);
  metrics::Current().StreamOpened();
  metrics::Current().SiteFiles(store->SiteFileCount());
  sdnotify::Status(connected);
  for (;;) {
    std::unique_ptr<website::Event> event;
    errors::Error err = stream->Recv(&event);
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
    err = serveEvent(*event, stream.get(), store, &ok);
    metrics::Current().EventHandled(type, ok, std::chrono::steady_clock::now() - start);
    metrics::Current().SiteFiles(store->SiteFileCount());
    if (changesSites(type)) sdnotify::Status(connected);
    canceller.EndEvent();
    if (err.failed()) return endStream(err);
  }
}

errors::Error Handle(const std::string& mgt_addr, SiteStore* store, utils::CancelToken* shutdown) {
  logger->Infof("Connect mgt-webserver at {}", mgt_addr);
  sdnotify::Status(fmt::format("connecting to {}", mgt_addr));
  if (mgt_addr.empty()) {
    errors::Error err = errors::New("empty target address");
    logger->Errorf("Fail to dial: {}", err);
    return err;
  }
  // The address is always a host:port, never a resolver URI; the channel
  // connects in the background when the stream is opened. It is closed when
  // the last reference goes, at the end of this function; that cannot fail.
  std::shared_ptr<grpc::Channel> conn =
      grpc::CreateChannel("dns:///" + mgt_addr, grpc::InsecureChannelCredentials());
  std::unique_ptr<website::WebsiteClient> client = website::NewWebsiteClient(conn);
  return websiteHandler(client.get(), store, shutdown, mgt_addr);
}

}  // namespace siteagent::controller
