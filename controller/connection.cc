#include "controller/connection.h"

#include <pthread.h>

#include <utility>

#include "lib/metrics/metrics.h"
#include "proto/website/client.h"

namespace siteagent::controller {

Connection::Connection(std::unique_ptr<EventStream> stream, std::stop_token shutdown) : stream_(std::move(stream)) {
  // A shutdown that came already is seen by the reading thread as it starts.
  on_shutdown_.emplace(std::move(shutdown), [this] { OnShutdown(); });
  std::lock_guard lock(mu_);
  reader_ = std::jthread([this](std::stop_token stop) { Read(std::move(stop)); });
}

Connection::~Connection() {
  on_shutdown_.reset();
  reader_.request_stop();  // cancels the call (see Read)
  reader_.join();
  metrics::Current().EventsQueued(0);
}

void Connection::OnShutdown() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Nothing is being served: end the opening (a reading thread not yet
    // started sees stop_ as it starts).
    if (!open_done_ && reader_.joinable()) reader_.request_stop();
    // The serving thread waits for an event: it takes the stop instead.
    if (reading_ == Reader::kServing) stream_->Interrupt();
  }
  cv_.notify_all();
}

bool Connection::ReceiveLocked(Reader who, std::unique_lock<std::mutex>& lock, Item* item) {
  reading_ = who;
  lock.unlock();
  item->err = stream_->Recv(&item->event);
  lock.lock();
  reading_ = Reader::kNone;
  if (item->err.Is(website::Interrupted())) return false;
  const bool end = item->err.failed();
  item->kind = end ? Item::Kind::kEnd : Item::Kind::kEvent;
  if (!end) item->bytes = item->event->ByteSizeLong();
  return true;
}

void Connection::PushLocked(Item item) {
  if (item.kind == Item::Kind::kEvent) {
    bytes_ += item.bytes;
    metrics::Current().EventsQueued(++events_);
  } else {
    ended_ = true;
  }
  items_.push_back(std::move(item));
}

void Connection::Read(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "sa-stream-read");
  // The one place where the call is cancelled.
  std::stop_callback cancel(stop, [this] { stream_->Cancel(); });
  {
    std::lock_guard lock(mu_);
    if (stop_) reader_.request_stop();  // the shutdown came before this thread: runs `cancel`
  }
  errors::Error err = stream_->Open();
  {
    std::lock_guard lock(mu_);
    open_done_ = true;
    open_err_ = err;
  }
  cv_.notify_all();
  if (err.failed()) return;
  std::unique_lock lock(mu_);
  for (;;) {
    // Waiting with the stop token registers a callback: only when idle.
    if (!ThreadReadsLocked() && !cv_.wait(lock, stop, [&] { return ended_ || ThreadReadsLocked(); })) return;
    if (ended_) return;
    Item item;
    if (ReceiveLocked(Reader::kThread, lock, &item)) PushLocked(std::move(item));
    // The serving thread may wait for this read, interrupted or not.
    cv_.notify_all();
  }
}

errors::Error Connection::WaitOpen() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_done_; });
  return open_err_;
}

bool Connection::StopRequested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

Connection::Item Connection::PopLocked() {
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.kind == Item::Kind::kEvent) {
    const bool was_full = !HasRoom();
    bytes_ -= item.bytes;
    metrics::Current().EventsQueued(--events_);
    if (was_full) cv_.notify_all();  // only the reading thread waits for room
  }
  return item;
}

Connection::Item Connection::Take() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_) return {};
    if (!items_.empty()) return PopLocked();
    ahead_ = false;  // the queue ran dry
    if (reading_ != Reader::kNone) {
      // The reading thread's read ahead is in flight: its item comes next.
      cv_.wait(lock, [&] { return stop_ || !items_.empty() || reading_ == Reader::kNone; });
      continue;
    }
    Item item;
    if (!ReceiveLocked(Reader::kServing, lock, &item)) continue;  // interrupted: a stop came
    if (item.kind == Item::Kind::kEnd) {
      ended_ = true;
      cv_.notify_all();  // the reading thread ends
    }
    return item;
  }
}

void Connection::ReadAhead() {
  {
    std::lock_guard lock(mu_);
    if (ahead_) return;
    ahead_ = true;
  }
  cv_.notify_all();
}

const website::Event* Connection::PeekEvent() {
  std::lock_guard lock(mu_);
  if (stop_ || items_.empty() || items_.front().kind != Item::Kind::kEvent) return nullptr;
  // Only this thread takes items, and the reading thread only appends: the
  // event stays where it is until Pop.
  return items_.front().event.get();
}

void Connection::Pop() {
  std::lock_guard lock(mu_);
  PopLocked();
}

errors::Error Connection::Send(const website::Response& response, bool more) {
  more_ = more;
  return StatusOf(stream_->Send(response, more));
}

errors::Error Connection::Flush() {
  more_ = false;
  return StatusOf(stream_->Flush());
}

errors::Error Connection::Settle() { return more_ ? errors::Error() : Flush(); }

errors::Error Connection::StatusOf(errors::Error err) {
  if (!err.Is(website::CallOver())) return err;
  // The call is over and its status follows what is left to read: read to
  // the end, dropping the events.
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kReadToEnd;
  for (;;) {
    while (!items_.empty() && items_.front().kind == Item::Kind::kEvent) PopLocked();
    if (!items_.empty()) return items_.front().err;  // the end stays queued
    if (ended_) return website::EndOfStream();     // this thread read the end
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty() || ended_; })) return err;
  }
}

bool Connection::PingQueued() {
  std::lock_guard lock(mu_);
  return !stop_ && !items_.empty() && items_.front().kind == Item::Kind::kEvent &&
         items_.front().event->type() == "ping";
}

bool Connection::Close(std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // A failed half-close: the call is over, or the deadline passed.
  if (stream_->CloseSend(deadline).failed()) return std::chrono::steady_clock::now() < deadline;
  std::unique_lock lock(mu_);
  closing_ = true;  // the reading thread reads to the end
  cv_.notify_all();
  for (;;) {
    while (!items_.empty() && items_.front().kind == Item::Kind::kEvent) PopLocked();
    if (ended_) return true;
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty() || ended_; })) return false;
  }
}

}  // namespace siteagent::controller
