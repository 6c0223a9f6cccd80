#include "utils/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace siteagent::utils {
namespace {

// Unregister while the callback runs on the cancelling thread: it returns
// only once the callback has finished, so the callback may use what its
// owner frees next. The callback that unregisters itself does not wait.
TEST(CancelTokenTest, UnregisterWaitsForARunningCallback) {
  CancelToken token;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  const int id = token.Register([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([&] { token.Cancel(); });
  entered.get_future().wait();
  auto unregistered = std::async(std::launch::async, [&] {
    token.Unregister(id);
    return finished.load();
  });
  EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(unregistered.get());
  canceller.join();
}

TEST(CancelTokenTest, UnregisterFromTheCallbackItselfAndAfterwards) {
  CancelToken token;
  int id = 0;
  bool ran = false;
  id = token.Register([&] {
    token.Unregister(id);  // on the running thread: must not wait for itself
    ran = true;
  });
  int other_runs = 0;
  const int other = token.Register([&] { ++other_runs; });
  token.Unregister(other);  // before the cancel: never runs
  token.Cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(other_runs, 0);
  token.Unregister(id);  // already ran: returns at once
  // Registered after the cancel: runs at once, id 0.
  bool late = false;
  EXPECT_EQ(token.Register([&] { late = true; }), 0);
  EXPECT_TRUE(late);
  token.Unregister(0);
}

}  // namespace
}  // namespace siteagent::utils
