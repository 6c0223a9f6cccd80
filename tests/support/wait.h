// Test support: a bounded wait on a condition, polled every 10 ms.
#pragma once

#include <chrono>
#include <thread>

namespace siteagent::testing {

// Polls `pred` until it holds (true) or `bound` has passed (false).
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace siteagent::testing
