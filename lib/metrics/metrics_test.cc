/*
 * Checks the exact, case-sensitive mapping of type text, and that only calls made while a sink is
 * installed reach it.
 */
#include "lib/metrics/metrics.h"

#include <gtest/gtest.h>

namespace siteagent::metrics {
namespace {

TEST(MetricsTest, EventTypeOfTheStreamTypes) {
  struct Case {
    const char* type;
    EventType want;
  } cases[] = {
      {"ping", EventType::kPing},
      {"website", EventType::kWebsite},
      {"fullWebsite", EventType::kFullWebsite},
      {"deleteWebsite", EventType::kDeleteWebsite},
      {"Website", EventType::kOther},  // case matters, as on the stream
      {"", EventType::kOther},
      {"pong", EventType::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(EventTypeOf(c.type), c.want) << c.type;
}

TEST(MetricsTest, InstalledSinkGetsTheCallsUntilRemoved) {
  struct Counting : Sink {
    int opened = 0;
    void StreamOpened() override { ++opened; }
  } counting;
  // This call goes to the no-op sink, so it is not counted.
  Current().StreamOpened();  // the no-op sink
  Install(&counting);
  Current().StreamOpened();
  Current().SiteFiles(3);  // not overridden: the default does nothing
  // The sink is removed before counting leaves scope, since an installed sink must outlive later
  // Current calls. The call after this is not counted, which leaves 1.
  Install(nullptr);
  Current().StreamOpened();
  EXPECT_EQ(counting.opened, 1);
}

}  // namespace
}  // namespace siteagent::metrics
