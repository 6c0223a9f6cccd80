/*
 * Drives one heartbeat through a frozen clock: each step moves fake_now and checks Overdue against
 * the deadline that Beat, Waiting, Allow or Hold left.
 */
#include "lib/health/health.h"

#include <gtest/gtest.h>

namespace siteagent::health {
namespace {

Clock::time_point fake_now{};
Clock::time_point FakeNow() { return fake_now; }

TEST(HeartbeatTest, StuckOnlyWhenNoBeatWithinTheBound) {
  Heartbeat::SetClockForTest(&FakeNow);
  Heartbeat beat("stream", std::chrono::seconds(10));
  EXPECT_FALSE(beat.Overdue(fake_now)) << "no beat due before the first";
  beat.Beat();
  fake_now += std::chrono::seconds(10);
  EXPECT_FALSE(beat.Overdue(fake_now));
  fake_now += std::chrono::seconds(1);
  ASSERT_TRUE(beat.Overdue(fake_now));
  // The beat at 0 with bound 10 s set the deadline at 10 s. At 11 s the result is 1 s late plus
  // the bound.
  EXPECT_EQ(*beat.Overdue(fake_now), std::chrono::seconds(11));

  beat.Waiting();  // waits on the server: never stuck
  fake_now += std::chrono::hours(1);
  EXPECT_FALSE(beat.Overdue(fake_now));

  // The deadline becomes now + 120 s + the 10 s bound, so 125 s later is in time and 131 s later
  // is late.
  beat.Allow(std::chrono::seconds(120));  // an nginx run with its time limit
  fake_now += std::chrono::seconds(125);
  EXPECT_FALSE(beat.Overdue(fake_now));
  fake_now += std::chrono::seconds(6);
  EXPECT_TRUE(beat.Overdue(fake_now));

  beat.Beat();
  // Hold fixes the deadline 10 s from here, so the ignored Beat and Waiting below change nothing
  // and the heartbeat is overdue 11 s later.
  beat.Hold(true);  // tests: beats are ignored while held
  fake_now += std::chrono::seconds(5);
  beat.Beat();
  beat.Waiting();
  fake_now += std::chrono::seconds(6);
  EXPECT_TRUE(beat.Overdue(fake_now));
  beat.Hold(false);
  beat.Beat();
  EXPECT_FALSE(beat.Overdue(fake_now));
  // The clock hook is process-wide, so it is put back for later tests.
  Heartbeat::SetClockForTest(nullptr);
}

}  // namespace
}  // namespace siteagent::health
