// CancelToken: the shutdown token. One thread cancels it (the signal
// watcher); others poll it, wait on it, or register callbacks that run once
// on cancellation. Unregister waits for the callback when it is running on
// another thread, so that a callback may use what its owner frees after
// Unregister. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace siteagent::utils {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Marks the token cancelled and runs every registered callback, one by
  // one in the order of registration (on the calling thread, outside the
  // lock). Later calls do nothing.
  void Cancel() {
    std::unique_lock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    cv_.notify_all();
    while (!callbacks_.empty()) {
      auto first = callbacks_.begin();
      std::function<void()> f = std::move(first->second);
      running_ = first->first;
      runner_ = std::this_thread::get_id();
      callbacks_.erase(first);
      lock.unlock();
      f();
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // Waits up to `d`; true when the token is (or becomes) cancelled.
  bool WaitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return cancelled_; });
  }

  // Runs f once on cancellation (at once when already cancelled). Returns an
  // id for Unregister; 0 when f already ran.
  int Register(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        callbacks_.emplace(++next_id_, std::move(f));
        return next_id_;
      }
    }
    f();
    return 0;
  }

  // After Unregister the callback does not run, and has finished when it
  // was running (unless it is the callback itself that unregisters).
  void Unregister(int id) {
    std::unique_lock lock(mu_);
    callbacks_.erase(id);
    if (runner_ != std::this_thread::get_id()) cv_.wait(lock, [&] { return running_ != id || id == 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  int next_id_ = 0;
  int running_ = 0;  // the callback that runs now, 0 for none
  std::thread::id runner_;  // the thread that runs callbacks
  std::map<int, std::function<void()>> callbacks_;
};

}  // namespace siteagent::utils
