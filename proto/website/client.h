// The client side of the website stream: the management server pushes
// Events down the Subscribe stream and the agent answers each with a
// Response. WebsiteClient opens streams on a channel; Website_SubscribeClient
// drives one open stream.
//
// Transport failures come back as error values with the text
// "rpc error: code = <Code> desc = <message>"; the server's clean end of the
// stream is the EndOfStream() value (test with err.Is(EndOfStream())).
//
// Thread-safety: one Recv and one Send (or CloseSend) may run at once, on two
// threads, so that a reader can read ahead while answers are sent; two Recv
// (or two Send) at once are not allowed, but successive Recv calls may come
// from different threads. Header and Trailer belong to the reading thread.
// Its Context() may be cancelled from any thread
// (Context()->TryCancel()), which ends a blocked Subscribe, Recv or Send;
// Interrupt, also from any thread, ends a blocked Recv and leaves the call
// as it is.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "proto/website/website.grpc.pb.h"
#include "proto/website/website.pb.h"

namespace siteagent::website {

using Event = ::website::Event;
using Response = ::website::Response;

// Header and trailer metadata of a stream.
using Metadata = std::multimap<std::string, std::string>;

// The clean end of a stream: the server finished it with status OK.
errors::Error EndOfStream();

// What Recv gives when Interrupt ended it (test with err.Is(Interrupted())).
errors::Error Interrupted();

// What a Send, Flush or CloseSend gives when its write found the call over
// before the call's final status was read (test with err.Is(CallOver())):
// gRPC gives the status only once every event the server sent has been
// read, so it comes with the end of reading (Recv).
errors::Error CallOver();

// The canonical name of a status code ("Unavailable", "ResourceExhausted"...).
std::string CodeName(int code);

// An empty error for an OK status; otherwise
// "rpc error: code = <CodeName> desc = <message>", of kind kRpc with the
// status code as its code. `debug` is gRPC's debug text of the call's end
// (ClientContext::debug_error_string()); what it tells beyond the status
// follows in parentheses (see DebugDetail).
errors::Error FromStatus(const grpc::Status& status, std::string_view debug = {});

// What gRPC's debug text of a call's end adds to the status's message: the
// text without its bookkeeping (the status code and message again, times,
// gRPC's source files and lines) and without the plain "Error received from
// peer <address>" that every status the server sent has. Empty when nothing
// else is left, or when what is left is the message itself.
//   "UNKNOWN:Socket closed {grpc_status:14, created_time:"...", file:"...", file_line:42}" -> ""
//     (with the message "Socket closed")
std::string DebugDetail(std::string_view debug, std::string_view message);

// True when `err` (or the error it wraps) is a status error of FromStatus
// with that code; its text is not read.
bool HasCode(const errors::Error& err, grpc::StatusCode code);

// One open Subscribe stream. Destroying it cancels the call if the server has
// not ended it yet.
class Website_SubscribeClient {
 public:
  ~Website_SubscribeClient();
  Website_SubscribeClient(const Website_SubscribeClient&) = delete;
  Website_SubscribeClient& operator=(const Website_SubscribeClient&) = delete;

  // Sends one answer and waits until it has gone to the transport. A stream
  // that has already ended gives its final status (EndOfStream() when it
  // ended cleanly); one whose end was not read yet, CallOver().
  errors::Error Send(const Response& response);

  // Starts sending one answer and returns without waiting for it: the answer
  // is serialised at once, and the next SendBehind, Send, Flush or CloseSend
  // first waits for it, giving its error when it failed. `more`: another
  // answer follows at once, so this one may stay in gRPC's write buffer
  // until then (a buffer hint); an answer without it goes out with those
  // held before it.
  errors::Error SendBehind(const Response& response, bool more);
  // Waits for the answer SendBehind started last; the error Send would
  // have given for it. No error when none is outstanding.
  errors::Error Flush();

  // Reads the next event into a fresh *event (nullptr on failure). Gives
  // EndOfStream() when the server ended the stream with status OK, the
  // transport's status error otherwise (a message over the channel's receive
  // limit gives ResourceExhausted).
  //
  // Interrupted() when Interrupt came while it waited (or since the last
  // Recv): the read stays pending and the next Recv, from any thread, goes
  // on with it. An event that arrived first wins, and the interrupt is then
  // seen by the next Recv, so a caller that gets Interrupted() checks why it
  // was interrupted and may simply call Recv again.
  errors::Error Recv(std::unique_ptr<Event>* event);
  // Makes a waiting Recv (or the next one) return Interrupted(); the call
  // is left as it is. Any thread.
  void Interrupt();

  // Tells the server that no more answers follow (after the answer
  // SendBehind left outstanding, which it waits for). Gives up when `deadline`
  // passes first (an error; the half-close may still go out): only
  // cancelling or destroying the stream is allowed then.
  errors::Error CloseSend(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // The call's context (owned by the caller of Subscribe).
  grpc::ClientContext* Context() const { return ctx_; }

  // The server's header metadata; waits for it when no event was read yet.
  Metadata Header();
  // The server's trailer metadata; empty until the stream has ended.
  Metadata Trailer();

 private:
  friend class WebsiteClient;
  explicit Website_SubscribeClient(grpc::ClientContext* ctx) : ctx_(ctx) {}

  // The kinds of operation that may be in flight together; each has its own
  // completion tag.
  enum Op { kRead, kWrite, kControl, kInterrupt, kOps };
  void* Tag(Op op) { return &tags_[op]; }
  // Waits for the operation `op` started last; its success flag (false too
  // when `deadline` passed first, with *timed_out set). Whichever thread
  // waits drains the completion queue and hands the other thread its
  // completion.
  // With `interrupted`, an interrupt that came ends the wait too (false,
  // with *interrupted set).
  bool Wait(Op op, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
            bool* timed_out = nullptr, bool* interrupted = nullptr);
  // The final status of the call as an error value (EndOfStream() for OK).
  // Waits for it once; later calls, from either thread, give the same value.
  errors::Error Finish();
  bool Finished();

  grpc::ClientContext* const ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<Response, Event>> rw_;
  char tags_[kOps] = {};
  bool header_read_ = false;
  bool write_pending_ = false;  // a SendBehind not yet waited for; the sending thread's
  // The read in flight, which an interrupted Recv leaves pending; the reading
  // thread's (one Recv at a time).
  std::unique_ptr<Event> reading_;

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool draining_ = false;  // a thread is in cq_.Next
  bool done_[kOps] = {};
  bool ok_[kOps] = {};
  bool interrupt_set_ = false;         // an interrupt not yet taken by a Recv
  std::unique_ptr<grpc::Alarm> alarm_;  // posts the interrupt to cq_
  bool finishing_ = false;
  bool finished_ = false;
  errors::Error final_;
};

// Opens Subscribe streams on one client connection.
class WebsiteClient {
 public:
  explicit WebsiteClient(std::shared_ptr<grpc::Channel> conn);

  // Opens the stream /website.Website/Subscribe with `ctx`, which must outlive
  // the stream. Waits until the call is started on a transport connection;
  // when that fails (for example no connection can be made to the server)
  // the transport's error is returned and no stream is made.
  errors::Error Subscribe(grpc::ClientContext* ctx, std::unique_ptr<Website_SubscribeClient>* stream);

 private:
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<::website::Website::Stub> stub_;
};

std::unique_ptr<WebsiteClient> NewWebsiteClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace siteagent::website
