#include "controller/controller.h"

#include <grpcpp/channel.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "controller/connection.h"
#include "lib/health/health.h"
#include "lib/log/log.h"
#include "lib/metrics/metrics.h"
#include "lib/sdnotify/sdnotify.h"
#include "model/website_config.h"
#include "model/website_list.h"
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

// How long this side's end of a stream waits for the server to read the
// answers already sent and end the call, before the call is cancelled.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// The Subscribe call over gRPC: the context and the stream it belongs to.
class GrpcStream final : public EventStream {
 public:
  explicit GrpcStream(website::WebsiteClient* client) : client_(client) {}

  errors::Error Open() override { return client_->Subscribe(&ctx_, &stream_); }
  errors::Error Recv(std::unique_ptr<website::Event>* event) override { return stream_->Recv(event); }
  errors::Error Send(const website::Response& response, bool more) override {
    return stream_->SendBehind(response, more);
  }
  errors::Error Flush() override { return stream_->Flush(); }
  errors::Error CloseSend(std::chrono::steady_clock::time_point deadline) override {
    return stream_->CloseSend(deadline);
  }
  void Cancel() override { ctx_.TryCancel(); }
  // Only once the call is open (the Connection asks only then).
  void Interrupt() override { stream_->Interrupt(); }

 private:
  website::WebsiteClient* const client_;
  grpc::ClientContext ctx_;  // before the stream, which uses it
  std::unique_ptr<website::Website_SubscribeClient> stream_;
};

// Ends the connection from this side (shutdown, a payload that does not
// decode): see Connection::Close.
void closeStream(Connection* conn) {
  if (!conn->Close(kCloseGrace)) {
    logger->Debugf("The server did not end the stream within {}s of its close", kCloseGrace.count());
  }
}

// Reports one served event: its result, its time from take-up to answer,
// and the site files there are after it.
void report(metrics::EventType type, bool ok, std::chrono::steady_clock::time_point taken_up, size_t sites) {
  metrics::Current().EventHandled(type, ok, std::chrono::steady_clock::now() - taken_up);
  metrics::Current().SiteFiles(sites);
}

// Whether an event of this type may change the site files (and so showed
// an "applying" status).
bool changesSites(metrics::EventType type) {
  return type == metrics::EventType::kWebsite || type == metrics::EventType::kFullWebsite ||
         type == metrics::EventType::kDeleteWebsite;
}

website::Response response(std::string_view eventType, std::string_view errMsg) {
  website::Response r;
  r.set_type(std::string(eventType));
  r.set_err(!errMsg.empty());
  r.set_msg(std::string(errMsg));
  return r;
}

// Answers a website event with the result of its operation; *ok tells
// whether that result was a success. `more`: another answer follows at once.
errors::Error answer(Connection* conn, const std::string& eventType, const errors::Error& result, bool* ok,
                     bool more = false) {
  *ok = result.ok();
  if (result.failed()) {
    logger->Error(result);
    return conn->Send(response(eventType, result.message()), more);
  }
  return conn->Send(response(eventType, ""), more);
}

// Frees an event's payload (a full sync's can be megabytes), so that it is
// not held while the records decoded from it are applied.
void releasePayload(website::Event* event) {
  std::string().swap(*event->mutable_msg());
  ::malloc_trim(0);
}

// Applies one event and answers it; a "website" event takes with it every
// further "website" event already read whose payload decodes, and the run
// is applied as one batch and answered event by event, in order. Every
// event served is reported, in stream order, with its own result and time,
// and the site count after it (*sites, counted again only after an event
// that may change the site files). Returns the error that ends the stream:
// a "website" payload that does not decode, or a failed send. The payload of
// a full sync or a deletion is released once decoded.
errors::Error serveEvent(website::Event& event, std::chrono::steady_clock::time_point taken_up,
                         Connection* conn, SiteStore* store, size_t* sites) {
  const std::string& type = event.type();
  const metrics::EventType kind = metrics::EventTypeOf(type);
  bool ok = true;
  errors::Error err;
  if (type == "ping") {
    // Pongs of pings queued back to back go out together: read on while
    // this one is answered.
    conn->ReadAhead();
    err = conn->Send(pong(), conn->PingQueued());
  } else if (type == "website") {
    logger->Infof("Update website with config: {}", log::Escaped{event.msg()});
    model::WebsiteConfig first;
    if (err = model::DecodeWebsiteConfig(event.msg(), &first); err.failed()) {
      report(kind, false, taken_up, *sites);
      return err;
    }
    model::WebsiteList run{first};
    std::vector<std::chrono::steady_clock::time_point> taken_up_at{taken_up};
    // The run: the website events already queued, up to one that does not
    // decode (which is left for the next turn), decoded outside the lock.
    while (const website::Event* next = conn->PeekEvent()) {
      if (next->type() != "website") break;
      model::WebsiteConfig config;
      if (model::DecodeWebsiteConfig(next->msg(), &config).failed()) break;
      logger->Debugf("Got message Type {}, Msg: {}", log::Escaped{next->type()}, log::Escaped{next->msg()});
      logger->Infof("Update website with config: {}", log::Escaped{next->msg()});
      // A run of events, each within the message limit, stays far below
      // the list's limit.
      run.push_back(config).IgnoreError();
      taken_up_at.push_back(std::chrono::steady_clock::now());
      conn->Pop();
    }
    if (run.size() == 1) {
      sdnotify::Status(fmt::format("applying website {}", run.id(0)));
    } else {
      sdnotify::Status(fmt::format("applying {} website events", run.size()));
      logger->Debugf("Apply {} website events as one batch", run.size());
    }
    const std::vector<errors::Error> results = store->generateConfigsAndReload(run);
    *sites = store->SiteFileCount();
    for (size_t i = 0; i < results.size(); ++i) {
      err = answer(conn, type, results[i], &ok, i + 1 < results.size());
      report(kind, ok, taken_up_at[i], *sites);
      if (err.failed()) return err;
    }
    return {};
  } else if (type == "fullWebsite") {
    conn->ReadAhead();
    sdnotify::Status("applying fullWebsite");
    // A payload that does not decode is answered with its error; nothing
    // changes.
    model::WebsiteList websites;
    // What receiving the payload took and freed goes back before it is decoded.
    ::malloc_trim(0);
    errors::Error result = model::DecodeWebsiteConfigList(event.msg(), &websites);
    releasePayload(&event);
    if (result.ok()) result = store->generateFullConfigAndReload(websites);
    err = answer(conn, type, result, &ok);
  } else if (type == "deleteWebsite") {
    conn->ReadAhead();
    sdnotify::Status("applying deleteWebsite");
    std::vector<uint64_t> ids;
    errors::Error result = model::DecodeIdList(event.msg(), &ids);
    releasePayload(&event);
    if (result.ok()) result = store->deleteConfigAndReload(ids);
    err = answer(conn, type, result, &ok);
  }  // other kinds are ignored
  if (changesSites(kind)) *sites = store->SiteFileCount();
  report(kind, ok, taken_up, *sites);
  return err;
}

// Carries the shutdown token to a std::stop_source for as long as it lives.
class ShutdownBridge {
 public:
  explicit ShutdownBridge(utils::CancelToken* token) : token_(token) {
    if (token_ != nullptr) id_ = token_->Register([this] { source_.request_stop(); });
  }
  ~ShutdownBridge() {
    if (token_ != nullptr) token_->Unregister(id_);  // waits for a running callback
  }
  ShutdownBridge(const ShutdownBridge&) = delete;
  ShutdownBridge& operator=(const ShutdownBridge&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  utils::CancelToken* const token_;
  std::stop_source source_;
  int id_ = 0;
};

}  // namespace

errors::Error Serve(std::unique_ptr<EventStream> stream, SiteStore* store, utils::CancelToken* shutdown,
                    std::string_view peer) {
  ShutdownBridge bridge(shutdown);
  Connection conn(std::move(stream), bridge.token());
  if (errors::Error err = conn.WaitOpen(); err.failed()) {
    if (conn.StopRequested()) return endForShutdown();
    logger->Errorf("Subscribe failed: {}", err);
    return err;
  }
  // Events read while nginx runs for a change are read ahead, so that
  // website events queued meanwhile are applied together.
  store->OnApply([&conn] { conn.ReadAhead(); });
  struct NoApplyHook {
    SiteStore* store;
    ~NoApplyHook() { store->OnApply(nullptr); }
  } no_apply_hook{store};
  const std::string connected = fmt::format("connected to {}", peer);
  size_t sites = store->SiteFileCount();
  metrics::Current().StreamOpened();
  metrics::Current().SiteFiles(sites);
  sdnotify::Status(connected);
  for (;;) {
    // Waiting for the server is no sign of a stuck daemon (lib/health).
    health::Stream().Waiting();
    Connection::Item item = conn.Take();
    health::Stream().Beat();
    if (item.kind == Connection::Item::Kind::kStop) {
      closeStream(&conn);
      return endForShutdown();
    }
    if (item.kind == Connection::Item::Kind::kEnd) {
      conn.Flush().IgnoreError();  // the call is over: the answer sent last has its result
      if (item.err.Is(website::EndOfStream())) {
        logger->Infof("Recv EOF from webserver");
        return endStream({});
      }
      logger->Errorf("Handle failed: {}", item.err);
      return endStream(item.err);
    }
    website::Event& event = *item.event;
    // An answer that failed ends the stream before the next event is taken up.
    if (errors::Error err = conn.Settle(); err.failed()) {
      closeStream(&conn);
      return endStream(err);
    }
    logger->Debugf("Got message Type {}, Msg: {}", log::Escaped{event.type()}, log::Escaped{event.msg()});
    errors::Error err = serveEvent(event, std::chrono::steady_clock::now(), &conn, store, &sites);
    if (changesSites(metrics::EventTypeOf(event.type()))) sdnotify::Status(connected);
    if (err.failed()) {
      closeStream(&conn);
      return endStream(err);
    }
  }
}

errors::Error websiteHandler(website::WebsiteClient* client, SiteStore* store, utils::CancelToken* shutdown,
                             std::string_view peer) {
  return Serve(std::make_unique<GrpcStream>(client), store, shutdown, peer);
}

errors::Error Handle(Dialer* dialer, const ChannelOptions& channel, SiteStore* store, utils::CancelToken* shutdown) {
  logger->Infof("Connect mgt-webserver at {}", channel.address);
  sdnotify::Status(fmt::format("connecting to {}", channel.address));
  // The channel connects in the background when the stream is opened.
  std::shared_ptr<grpc::Channel> conn;
  if (errors::Error err = dialer->Dial(channel, &conn)) {
    logger->Errorf("Fail to dial: {}", err);
    return err;
  }
  std::unique_ptr<website::WebsiteClient> client = website::NewWebsiteClient(conn);
  errors::Error err = websiteHandler(client.get(), store, shutdown, channel.address);
  dialer->ConnectionEnded();
  if (website::HasCode(err, grpc::StatusCode::RESOURCE_EXHAUSTED)) {
    logger->Errorf(
        "Stream ended with ResourceExhausted: a message over the receive limit of {} MiB (such as a large "
        "fullWebsite) ends the stream; raise mgt_max_message_mib (up to {})",
        channel.max_message_mib, config::kMaxMgtMaxMessageMib);
  }
  return err;
}

errors::Error Handle(const ChannelOptions& channel, SiteStore* store, utils::CancelToken* shutdown) {
  Dialer dialer;
  return Handle(&dialer, channel, store, shutdown);
}

errors::Error Handle(const std::string& mgt_addr, SiteStore* store, utils::CancelToken* shutdown) {
  ChannelOptions channel;
  channel.address = mgt_addr;
  return Handle(channel, store, shutdown);
}

}  // namespace siteagent::controller
