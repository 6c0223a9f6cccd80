#include "controller/controller.h"

#include <grpcpp/channel.h>

#include <memory>
#include <mutex>

#include "lib/log/log.h"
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
  return {};
}

// Answers a website event with the result of its operation.
errors::Error answer(website::Website_SubscribeClient* stream, const std::string& eventType,
                     const errors::Error& result) {
  if (result.failed()) {
    logger->Error(result);
    return sendResponse(stream, eventType, result.message());
  }
  return sendResponse(stream, eventType, "");
}

// Applies one event and answers it. Returns the error that ends the stream:
// a "website" payload that does not decode, or a failed send.
errors::Error serveEvent(const website::Event& event, website::Website_SubscribeClient* stream, SiteStore* store) {
  const std::string& type = event.type();
  if (type == "ping") return stream->Send(pong());
  if (type == "website") {
    logger->Infof("Update website with config: {}", event.msg());
    model::WebsiteConfig config;
    if (errors::Error err = model::DecodeWebsiteConfig(event.msg(), &config); err.failed()) return err;
    return answer(stream, type, store->generateConfigAndReload(config));
  }
  if (type == "fullWebsite") return answer(stream, type, store->generateFullConfigAndReload(event.msg()));
  if (type == "deleteWebsite") return answer(stream, type, store->deleteConfigAndReload(event.msg()));
  return {};  // other kinds are ignored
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

errors::Error websiteHandler(website::WebsiteClient* client, SiteStore* store, utils::CancelToken* shutdown) {
  // Declared in this order so that the stream goes first and the context last.
  grpc::ClientContext ctx;
  StreamCanceller canceller(shutdown, &ctx);
  std::unique_ptr<website::Website_SubscribeClient> stream;

  if (errors::Error err = client->Subscribe(&ctx, &stream); err.failed()) {
    if (canceller.Requested()) return endForShutdown();
    logger->Errorf("Subscribe failed: {}", err);
    return err;
  }
  for (;;) {
    std::unique_ptr<website::Event> event;
    errors::Error err = stream->Recv(&event);
    if (err.Is(website::EndOfStream())) {
      logger->Infof("Recv EOF from webserver");
      return {};
    }
    if (err.failed()) {
      if (canceller.Requested()) return endForShutdown();
      logger->Errorf("Handle failed: {}", err);
      return err;
    }
    logger->Debugf("Got message Type {}, Msg: {}", event->type(), event->msg());
    if (!canceller.BeginEvent()) return endForShutdown();
    err = serveEvent(*event, stream.get(), store);
    canceller.EndEvent();
    if (err.failed()) return err;
  }
}

errors::Error Handle(const ChannelOptions& channel, SiteStore* store, utils::CancelToken* shutdown) {
  logger->Infof("Connect mgt-webserver at {}", channel.address);
  // The channel connects in the background when the stream is opened. It is
  // closed when the last reference goes, at the end of this function; that
  // cannot fail.
  std::shared_ptr<grpc::Channel> conn;
  if (errors::Error err = Dial(channel, &conn)) {
    logger->Errorf("Fail to dial: {}", err);
    return err;
  }
  std::unique_ptr<website::WebsiteClient> client = website::NewWebsiteClient(conn);
  errors::Error err = websiteHandler(client.get(), store, shutdown);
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
