// One connection to the management server. A Connection owns the call (an
// EventStream: its context and its stream) and the thread that opens it and
// reads it ahead into a bounded queue ("sa-stream-read"). The thread that
// serves the events (the one that made the Connection) takes them from the
// queue in stream order and answers them through Send.
//
// Stops. The call is cancelled in one place only: the reading thread's stop
// callback, which runs when the Connection is destroyed, or when a shutdown
// comes before the call is open. A shutdown once the call is open puts a
// stop at the head of the queue: the serving thread takes it after the
// event (or run of events) in hand, which is never cut, then ends the
// stream with Close and destroys the Connection. See docs/threads.md.
//
// Thread-safety: Take, PeekEvent, Pop, Send and Close belong to the serving
// thread; the shutdown may come on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "lib/errors/errors.h"
#include "proto/website/website.pb.h"

namespace siteagent::controller {

// One Subscribe call as the connection sees it. Recv runs on the reading
// thread while Send or CloseSend runs on the serving thread; Cancel may
// come from any thread at any time, more than once, even before Open.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Starts the call; blocks until it is started or has failed.
  virtual errors::Error Open() = 0;
  // The next event; website::EndOfStream() when the server ended the call
  // cleanly, its status error otherwise.
  virtual errors::Error Recv(std::unique_ptr<website::Event>* event) = 0;
  // Starts sending one answer; it need not have gone out on return: the
  // next Send, Flush or CloseSend waits for it first and gives its error.
  // `more`: another answer follows at once, so this one may be held back
  // until then.
  virtual errors::Error Send(const website::Response& response, bool more) = 0;
  // Waits for the answer sent last; its error.
  virtual errors::Error Flush() = 0;
  // Half-closes the call, after the answer sent last; gives up with an
  // error when `deadline` passes.
  virtual errors::Error CloseSend(std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the call at once: a blocked Open, Recv, Send or CloseSend returns.
  virtual void Cancel() = 0;
};

class Connection {
 public:
  // The queue holds at most this many events or this much payload; when it
  // is full, reading waits.
  static constexpr size_t kMaxEvents = 1000;
  static constexpr size_t kMaxBytes = 16u << 20;

  // What the serving thread takes from the queue.
  struct Item {
    enum class Kind { kEvent, kEnd, kStop };
    Kind kind = Kind::kStop;
    std::unique_ptr<website::Event> event;  // kEvent
    size_t bytes = 0;                       // kEvent: its payload's size
    errors::Error err;                      // kEnd: EndOfStream() or the call's error
  };

  // Starts the reading thread, which opens the call. `shutdown` stops the
  // connection as described above.
  Connection(std::unique_ptr<EventStream> stream, std::stop_token shutdown);
  // Cancels the call (when it has not ended) and joins the reading thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits until the call is open; the error when it could not be opened.
  errors::Error WaitOpen();
  // Whether a shutdown came.
  bool StopRequested() const;

  // Waits for the next item: a stop once the shutdown came, else the next
  // event or the stream's end, in stream order.
  Item Take();
  // The next event when it is already queued and no stop came; nullptr
  // otherwise. It stays valid until Pop, which takes it.
  const website::Event* PeekEvent();
  void Pop();

  // See EventStream::Send and Flush.
  errors::Error Send(const website::Response& response, bool more);
  errors::Error Flush();
  // Before the next event: waits for the answer sent last, unless it was
  // sent with `more` (the answer to that event follows it at once, and its
  // Send waits for it).
  errors::Error Settle();
  // Whether the next queued item is a ping (and no stop came): its answer
  // follows the one being sent at once.
  bool PingQueued();

  // Ends the stream from this side: half-closes it, so that the answers
  // already sent reach the server ahead of the end, and waits up to `grace`
  // for the server to end the call; the queued events are dropped. False
  // when the server did not end it in time. The destructor cancels what is
  // left.
  bool Close(std::chrono::steady_clock::duration grace);

 private:
  void Read(std::stop_token stop);
  void OnShutdown();
  Item PopLocked();
  bool HasRoom() const { return events_ < kMaxEvents && bytes_ < kMaxBytes; }

  const std::unique_ptr<EventStream> stream_;
  bool more_ = false;  // the answer sent last was sent with `more`; the serving thread's

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable_any cv_;
  bool open_done_ = false;
  errors::Error open_err_;
  bool stop_ = false;
  bool ended_ = false;  // the stream's end is queued
  std::deque<Item> items_;
  size_t bytes_ = 0;   // payload of the queued events
  size_t events_ = 0;  // queued events

  std::jthread reader_;  // after the state it uses
  // Last: goes first, and waits for a shutdown that is being delivered.
  std::optional<std::stop_callback<std::function<void()>>> on_shutdown_;
};

}  // namespace siteagent::controller
