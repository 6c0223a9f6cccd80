// One connection to the management server. A Connection owns the call (an
// EventStream: its context and its stream) and the thread that opens it and
// reads ahead into a bounded queue ("sa-stream-read"). The thread that
// serves the events (the one that made the Connection) takes them in stream
// order and answers them through Send.
//
// Reading. While the queue is empty, the serving thread reads the stream
// itself as it waits for the next event, so an event served at once (a
// ping, a record that changes nothing) costs no hand-off between threads.
// The reading thread reads ahead into the queue while the event in hand may
// take long, from when the serving thread says so (ReadAhead: before nginx
// runs, and while pings come back to back, so that their pongs go out
// together) until it finds the queue empty; and while the stream is closed.
// One read is in flight at a time, by one thread or the other.
//
// Stops. The call is cancelled in one place only: the reading thread's stop
// callback, which runs when the Connection is destroyed, or when a shutdown
// comes before the call is open. A shutdown once the call is open puts a
// stop at the head of the queue and interrupts a read of the serving thread
// (the read stays pending): the serving thread takes the stop after the
// event (or run of events) in hand, which is never cut, then ends the
// stream with Close and destroys the Connection. See docs/threads.md.
//
// Thread-safety: Take, PeekEvent, Pop, ReadAhead, Send and Close belong to
// the serving thread; the shutdown may come on any thread.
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
  // Makes a blocked Recv (or the next one) return website::Interrupted()
  // and leaves the call and its pending read as they are: the next Recv, on
  // any thread, goes on with that read. An event that arrived first wins;
  // the interrupt then ends the next Recv instead. Any thread.
  virtual void Interrupt() = 0;
};

class Connection {
 public:
  // The queue holds at most this many events or this much payload; when it
  // is full, reading waits.
  static constexpr size_t kMaxEvents = 1000;
  static constexpr size_t kMaxBytes = 16u << 20;
  // How long a send that found the call over waits for the call's status.
  static constexpr auto kReadToEnd = std::chrono::seconds(5);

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
  // event or the stream's end, in stream order. With nothing queued, it
  // reads the stream itself (and ends read-ahead).
  Item Take();
  // The event in hand may take long: the reading thread reads ahead until
  // Take finds the queue empty.
  void ReadAhead();
  // The next event when it is already queued and no stop came; nullptr
  // otherwise. It stays valid until Pop, which takes it.
  const website::Event* PeekEvent();
  void Pop();

  // See EventStream::Send and Flush. When the call is over, the error is
  // its final status (read to the end of the stream first).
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
  // Who reads the stream now.
  enum class Reader { kNone, kThread, kServing };

  void Read(std::stop_token stop);
  void OnShutdown();
  // One Recv by `who`, with the lock released meanwhile: the next event or
  // the stream's end in *item; false when the read was interrupted.
  bool ReceiveLocked(Reader who, std::unique_lock<std::mutex>& lock, Item* item);
  void PushLocked(Item item);
  // err, unless it is website::CallOver(): then the call's final status.
  errors::Error StatusOf(errors::Error err);
  Item PopLocked();
  bool HasRoom() const { return events_ < kMaxEvents && bytes_ < kMaxBytes; }
  // Whether the reading thread reads the next item now.
  bool ThreadReadsLocked() const {
    return reading_ == Reader::kNone && !ended_ && HasRoom() && (ahead_ || closing_);
  }

  const std::unique_ptr<EventStream> stream_;
  bool more_ = false;  // the answer sent last was sent with `more`; the serving thread's

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable_any cv_;
  bool open_done_ = false;
  errors::Error open_err_;
  bool stop_ = false;
  bool ended_ = false;  // the stream's end was read
  Reader reading_ = Reader::kNone;
  bool ahead_ = false;    // ReadAhead came, and the queue has not run dry since
  bool closing_ = false;  // Close half-closed the stream
  std::deque<Item> items_;
  size_t bytes_ = 0;   // payload of the queued events
  size_t events_ = 0;  // queued events

  std::jthread reader_;  // after the state it uses
  // Last: goes first, and waits for a shutdown that is being delivered.
  std::optional<std::stop_callback<std::function<void()>>> on_shutdown_;
};

}  // namespace siteagent::controller
