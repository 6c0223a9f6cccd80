// CancelToken: the shutdown token. One thread cancels it (the signal
// watcher); others poll it, wait on it, or register callbacks that run once
// on cancellation. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace siteagent::utils {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Marks the token cancelled and runs every registered callback (on the
  // calling thread, outside the lock). Later calls do nothing.
  void Cancel() {
    std::map<int, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, f] : callbacks) f();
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

  void Unregister(int id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  int next_id_ = 0;
  std::map<int, std::function<void()>> callbacks_;
};

}  // namespace siteagent::utils
