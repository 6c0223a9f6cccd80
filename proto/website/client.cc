/*
 * Turns gRPC statuses into error values and drives one asynchronous bidirectional Subscribe call
 * on a completion queue that belongs to the stream. WebsiteClient::Subscribe builds the stream,
 * starts the call and waits until it has begun. After that, Recv, Send, SendBehind, Flush,
 * CloseSend and Header each post one gRPC operation under the tag of its Op kind and then block in
 * Wait. Whichever thread reaches Wait first drains the queue and records every completion in
 * done_/ok_ under mu_, waking the other threads through cv_; this lets a reader and a writer block
 * at the same time. Finish reads the final status once and caches it in final_, and the destructor
 * cancels an unfinished call before it shuts down and empties the queue.
 */
#include "proto/website/client.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <regex>
#include <utility>

namespace siteagent::website {

// Built on the first call and returned unchanged every time, so callers can test an error against
// it with Is; Interrupted and CallOver follow the same pattern.
errors::Error EndOfStream() {
  static const errors::Error kEndOfStream = errors::New("EOF");
  return kEndOfStream;
}

errors::Error Interrupted() {
  static const errors::Error kInterrupted = errors::New("interrupted");
  return kInterrupted;
}

errors::Error CallOver() {
  static const errors::Error kCallOver = errors::New("the call is over");
  return kCallOver;
}

// Looks the name up by the numeric gRPC code, 0 to 16. Any other value gives a generic form, for
// example 99 -> "Code(99)" and -1 -> "Code(-1)".
std::string CodeName(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",        "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",        "Unimplemented",  "Internal",        "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = code;
  // The n >= 0 test comes first, so the cast to size_t never sees a negative value.
  if (n >= 0 && static_cast<size_t>(n) < kNames.size()) return std::string(kNames[static_cast<size_t>(n)]);
  return fmt::format("Code({})", n);
}

std::string DebugDetail(std::string_view debug, std::string_view message) {
  // Fields of gRPC's error text that say nothing the status does not, or
  // that change every time: `key:"quoted"` or `key:value`.
  static const std::regex kBookkeeping(
      R"(\b(created_time|file|file_line|grpc_status|grpc_message):("(\\.|[^"\\])*"|[^,}\]]*)(, )?)");
  // Removing the last field of a group leaves a comma before the closing bracket; this drops it,
  // for example `{x:1, file:"f"}` -> `{x:1, }` -> `{x:1}`.
  static const std::regex kLooseComma(R"(, ?([}\]]))");
  // Matches a group whose fields were all removed, together with the one space before it, for
  // example `closed {}` -> `closed`.
  static const std::regex kEmptyFields(R"( ?\{ *\})");
  static const std::regex kPeer(R"(Error received from peer [^ ]*)");
  // Trims only blanks. Text made only of blanks becomes empty.
  auto trim = [](std::string text) {
    const size_t begin = text.find_first_not_of(' ');
    const size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
  };
  // The order matters: bookkeeping fields go first, then the commas they leave, then the groups
  // they empty.
  std::string text = std::regex_replace(std::string(debug), kBookkeeping, "");
  text = std::regex_replace(text, kLooseComma, "$1");
  text = std::regex_replace(text, kEmptyFields, "");
  // The leading status code ("UNKNOWN:", "UNAVAILABLE:").
  if (const size_t colon = text.find(':');
      colon != std::string::npos && colon > 0 && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == colon) {
    // Reached only when everything before the first colon is upper-case letters or underscores
    // ("UNKNOWN:"). "Socket closed: x" keeps its text, because 'o' comes before the colon.
    text.erase(0, colon + 1);
  }
  text = trim(std::move(text));
  // Once the repeated message is cut off, only its field group is usually left; its outer braces
  // are removed. With the message "Socket closed", "Socket closed {children:[...]}" becomes
  // "children:[...]". When the text equals the message, nothing is left.
  if (!message.empty() && text.starts_with(message)) {
    text = trim(text.substr(message.size()));
    if (text.starts_with('{') && text.ends_with('}')) text = trim(text.substr(1, text.size() - 2));
  }
  // regex_match needs the whole text to be the peer note. After its fields are removed, "Error
  // received from peer <address> {}" reduces to exactly that note, so the result is empty.
  if (std::regex_match(text, kPeer)) return {};
  return text;
}

// UNAVAILABLE with "connection refused" gives "rpc error: code = Unavailable desc = connection
// refused", of kind kRpc, with the numeric status code kept as the error's code.
errors::Error FromStatus(const grpc::Status& status, std::string_view debug) {
  if (status.ok()) return {};
  const int code = static_cast<int>(status.error_code());
  std::string text = fmt::format("rpc error: code = {} desc = {}", CodeName(code), status.error_message());
  if (const std::string detail = DebugDetail(debug, status.error_message()); !detail.empty()) {
    fmt::format_to(std::back_inserter(text), " ({})", detail);
  }
  return errors::New(errors::Kind::kRpc, std::move(text), code);
}

// Reads only the kind and the code, never the text. An errors::New whose text merely looks like a
// status error does not match.
bool HasCode(const errors::Error& err, grpc::StatusCode code) {
  return err.kind() == errors::Kind::kRpc && err.code() == static_cast<int>(code);
}

// Cancelling first means the Finish below gets a status without waiting on the server. The queue
// is then shut down and drained, because pending tags such as a read or an alarm must be taken out
// before the queue is destroyed.
Website_SubscribeClient::~Website_SubscribeClient() {
  if (rw_ != nullptr && !Finished()) {
    ctx_->TryCancel();
    Finish().IgnoreError();
  }
  cq_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
  }
}

// Only one thread at a time sits in the queue (draining_). Every other waiter sleeps on cv_ and
// re-checks done_ each time a completion is posted.
bool Website_SubscribeClient::Wait(Op op, std::chrono::steady_clock::time_point deadline, bool* timed_out,
                                   bool* interrupted) {
  // time_point::max() means no deadline: the wait blocks in cq_.Next with no time limit.
  const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(mu_);
  for (;;) {
    // The completion is consumed here, whether this thread drained it or another did, and the flag
    // is cleared so that the next operation of the same kind waits afresh.
    if (done_[op]) {
      done_[op] = false;
      return ok_[op];
    }
    // Only Recv passes `interrupted`. The op's own completion is checked first, so a read that has
    // already completed wins over an interrupt. Clearing interrupt_set_ lets Interrupt arm a new
    // alarm.
    if (interrupted != nullptr && done_[kInterrupt]) {
      done_[kInterrupt] = false;
      interrupt_set_ = false;
      *interrupted = true;
      return false;
    }
    if (bounded && std::chrono::steady_clock::now() >= deadline) {
      if (timed_out != nullptr) *timed_out = true;
      return false;
    }
    // Another thread is draining. The wakeup may be for a different op, so the loop checks again.
    if (draining_) {
      if (bounded) {
        cv_.wait_until(lock, deadline);
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    // This thread becomes the drainer. The lock is released so that other waiters and Interrupt
    // can take mu_ during the blocking call.
    draining_ = true;
    lock.unlock();
    void* tag = nullptr;
    bool ok = false;
    grpc::CompletionQueue::NextStatus status = grpc::CompletionQueue::GOT_EVENT;
    if (bounded) {
      // The completion queue takes a deadline on the system clock.
      status = cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + (deadline - std::chrono::steady_clock::now()));
    } else if (!cq_.Next(&tag, &ok)) {  // false only after Shutdown, which the destructor alone calls
      status = grpc::CompletionQueue::SHUTDOWN;
    }
    lock.lock();
    draining_ = false;
    if (status == grpc::CompletionQueue::GOT_EVENT) {
      // Tag(op) is &tags_[op], so the offset from tags_ gives the Op back; for example Tag(kWrite)
      // - tags_ == 1.
      const auto done = static_cast<Op>(static_cast<char*>(tag) - tags_);
      done_[done] = true;
      ok_[done] = ok;
    } else if (status == grpc::CompletionQueue::SHUTDOWN) {
      done_[op] = true;
      ok_[op] = false;
    }
    // Wakes every waiter: the completion may belong to any of them, and one of them may now need
    // to drain.
    cv_.notify_all();
  }
}

bool Website_SubscribeClient::Finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

// Single-flight: the first caller posts rw_->Finish, and any concurrent caller waits on cv_ until
// finished_ is set, then returns the same final_.
errors::Error Website_SubscribeClient::Finish() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !finishing_ || finished_; });
    if (finished_) return final_;
    finishing_ = true;
  }
  grpc::Status status;
  // kControl is free to reuse here: StartCall completed on it before the stream was handed out.
  rw_->Finish(&status, Tag(kControl));
  Wait(kControl);
  std::lock_guard lock(mu_);
  finished_ = true;
  final_ = status.ok() ? EndOfStream() : FromStatus(status, ctx_->debug_error_string());
  cv_.notify_all();
  return final_;
}

errors::Error Website_SubscribeClient::Send(const Response& response) {
  if (errors::Error err = SendBehind(response, /*more=*/false)) return err;
  return Flush();
}

// The pending write is waited for first, since gRPC allows one outstanding write per stream. A
// finished call returns its final status instead of writing.
errors::Error Website_SubscribeClient::SendBehind(const Response& response, bool more) {
  if (errors::Error err = Flush()) return err;
  if (Finished()) return Finish();
  grpc::WriteOptions options;
  if (more) options.set_buffer_hint();
  rw_->Write(response, options, Tag(kWrite));
  write_pending_ = true;
  return {};
}

errors::Error Website_SubscribeClient::Flush() {
  if (!write_pending_) return {};
  // The flag is cleared before waiting, so a failed write is reported once and not waited on
  // again.
  write_pending_ = false;
  if (Wait(kWrite)) return {};
  // The call is over; its status says why, once it is known.
  return Finished() ? Finish() : CallOver();
}

// A fresh Event is allocated for each read, so an event returned earlier is never overwritten. A
// read left by an interrupted Recv is not posted again.
errors::Error Website_SubscribeClient::Recv(std::unique_ptr<Event>* event) {
  event->reset();
  if (reading_ == nullptr) {
    if (Finished()) return Finish();
    reading_ = std::make_unique<Event>();
    rw_->Read(reading_.get(), Tag(kRead));
  }
  bool interrupted = false;
  const bool ok = Wait(kRead, std::chrono::steady_clock::time_point::max(), nullptr, &interrupted);
  // reading_ is kept, so the next Recv waits on the same read.
  if (interrupted) return Interrupted();  // the read stays pending
  std::unique_ptr<Event> next = std::move(reading_);
  header_read_ = true;  // a read also receives the header metadata
  // A failed read means the call has ended; its final status becomes the error.
  if (!ok) return Finish();
  *event = std::move(next);
  return {};
}

// Does nothing while an earlier interrupt has not yet been taken by a Recv. An alarm set to now
// completes at once on cq_ under the kInterrupt tag.
void Website_SubscribeClient::Interrupt() {
  std::lock_guard lock(mu_);
  if (interrupt_set_) return;
  interrupt_set_ = true;
  // The alarm before has fired and its completion was taken: a new one.
  alarm_ = std::make_unique<grpc::Alarm>();
  alarm_->Set(&cq_, std::chrono::system_clock::now(), Tag(kInterrupt));
}

// Waits for any write that SendBehind left outstanding, then posts WritesDone on the kWrite tag,
// which is free by then. A deadline that runs out gives a DEADLINE_EXCEEDED status error.
errors::Error Website_SubscribeClient::CloseSend(std::chrono::steady_clock::time_point deadline) {
  if (write_pending_) {
    write_pending_ = false;
    bool timed_out = false;
    if (!Wait(kWrite, deadline, &timed_out)) {
      if (timed_out) {
        return FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "answer not sent in time"));
      }
      return Finished() ? Finish() : CallOver();
    }
  }
  if (Finished()) return Finish();
  rw_->WritesDone(Tag(kWrite));
  bool timed_out = false;
  if (Wait(kWrite, deadline, &timed_out)) return {};
  if (timed_out) return FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "half-close not done in time"));
  return Finished() ? Finish() : CallOver();
}

// The header is asked for only when no read has run, none is pending and the call is not over;
// otherwise a read has already brought it.
Metadata Website_SubscribeClient::Header() {
  // (An interrupted Recv's read is still pending and receives it.)
  if (!header_read_ && reading_ == nullptr && !Finished()) {
    rw_->ReadInitialMetadata(Tag(kRead));
    Wait(kRead);
    header_read_ = true;
  }
  Metadata out;
  for (const auto& [key, value] : ctx_->GetServerInitialMetadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// Trailing metadata is read only after Finish has completed.
Metadata Website_SubscribeClient::Trailer() {
  Metadata out;
  if (!Finished()) return out;
  for (const auto& [key, value] : ctx_->GetServerTrailingMetadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

WebsiteClient::WebsiteClient(std::shared_ptr<grpc::Channel> conn)
    : conn_(std::move(conn)), stub_(::website::Website::NewStub(conn_)) {}

// If the start fails, Finish supplies the reason. An OK final status at that point is replaced by
// UNKNOWN, so a failed start never reports success.
errors::Error WebsiteClient::Subscribe(grpc::ClientContext* ctx, std::unique_ptr<Website_SubscribeClient>* stream) {
  stream->reset();
  std::unique_ptr<Website_SubscribeClient> s(new Website_SubscribeClient(ctx));
  s->rw_ = stub_->PrepareAsyncSubscribe(ctx, &s->cq_);
  s->rw_->StartCall(s->Tag(Website_SubscribeClient::kControl));
  if (!s->Wait(Website_SubscribeClient::kControl)) {
    // The call could not be started (no connection to the server, or the
    // context was cancelled): the final status holds the reason.
    errors::Error err = s->Finish();
    if (err.Is(EndOfStream())) err = FromStatus(grpc::Status(grpc::StatusCode::UNKNOWN, "stream ended while opening"));
    return err;
  }
  *stream = std::move(s);
  return {};
}

std::unique_ptr<WebsiteClient> NewWebsiteClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<WebsiteClient>(std::move(conn));
}

}  // namespace siteagent::website
