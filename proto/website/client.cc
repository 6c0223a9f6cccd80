#include "proto/website/client.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace siteagent::website {

errors::Error EndOfStream() {
  static const errors::Error kEndOfStream = errors::New("EOF");
  return kEndOfStream;
}

std::string CodeName(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",        "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",        "Unimplemented",  "Internal",        "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = code;
  if (n >= 0 && static_cast<size_t>(n) < kNames.size()) return std::string(kNames[static_cast<size_t>(n)]);
  return fmt::format("Code({})", n);
}

errors::Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  return errors::Errorf("rpc error: code = {} desc = {}", CodeName(static_cast<int>(status.error_code())), status.error_message());
}

bool HasCode(const errors::Error& err, grpc::StatusCode code) {
  return err.failed() &&
         err.message().starts_with(fmt::format("rpc error: code = {} desc = ", CodeName(static_cast<int>(code))));
}

// Every operation of a stream waits for its own completion before the next
// one starts, so one tag is enough.
namespace {
void* Tag(Website_SubscribeClient* stream) { return stream; }
}  // namespace

Website_SubscribeClient::~Website_SubscribeClient() {
  if (rw_ != nullptr && !finished_) {
    ctx_->TryCancel();
    Finish().IgnoreError();
  }
  cq_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
  }
}

bool Website_SubscribeClient::Wait() {
  void* tag = nullptr;
  bool ok = false;
  if (!cq_.Next(&tag, &ok)) return false;  // only after Shutdown, which the destructor alone calls
  return ok;
}

errors::Error Website_SubscribeClient::Finish() {
  if (finished_) return final_;
  grpc::Status status;
  rw_->Finish(&status, Tag(this));
  Wait();
  finished_ = true;
  final_ = status.ok() ? EndOfStream() : FromStatus(status);
  return final_;
}

errors::Error Website_SubscribeClient::Send(const Response& response) {
  if (finished_) return final_;
  rw_->Write(response, Tag(this));
  if (Wait()) return {};
  // The call is over; its status says why.
  return Finish();
}

errors::Error Website_SubscribeClient::Recv(std::unique_ptr<Event>* event) {
  event->reset();
  if (finished_) return final_;
  auto next = std::make_unique<Event>();
  rw_->Read(next.get(), Tag(this));
  const bool ok = Wait();
  header_read_ = true;  // a read also receives the header metadata
  if (!ok) return Finish();
  *event = std::move(next);
  return {};
}

errors::Error Website_SubscribeClient::CloseSend() {
  if (finished_) return final_;
  rw_->WritesDone(Tag(this));
  if (Wait()) return {};
  return Finish();
}

Metadata Website_SubscribeClient::Header() {
  if (!header_read_ && !finished_) {
    rw_->ReadInitialMetadata(Tag(this));
    Wait();
    header_read_ = true;
  }
  Metadata out;
  for (const auto& [key, value] : ctx_->GetServerInitialMetadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

Metadata Website_SubscribeClient::Trailer() const {
  Metadata out;
  if (!finished_) return out;
  for (const auto& [key, value] : ctx_->GetServerTrailingMetadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

WebsiteClient::WebsiteClient(std::shared_ptr<grpc::Channel> conn)
    : conn_(std::move(conn)), stub_(::website::Website::NewStub(conn_)) {}

errors::Error WebsiteClient::Subscribe(grpc::ClientContext* ctx, std::unique_ptr<Website_SubscribeClient>* stream) {
  stream->reset();
  std::unique_ptr<Website_SubscribeClient> s(new Website_SubscribeClient(ctx));
  s->rw_ = stub_->PrepareAsyncSubscribe(ctx, &s->cq_);
  s->rw_->StartCall(Tag(s.get()));
  if (!s->Wait()) {
    // The call could not be started (no connection to the server, or the
    // context was cancelled): the final status holds the reason.
    errors::Error err = s->Finish();
    if (err.Is(EndOfStream())) err = errors::New("rpc error: code = Unknown desc = stream ended while opening");
    return err;
  }
  *stream = std::move(s);
  return {};
}

std::unique_ptr<WebsiteClient> NewWebsiteClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<WebsiteClient>(std::move(conn));
}

}  // namespace siteagent::website
