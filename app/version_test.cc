#include "app/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "build_info.h"
#include "tests/support/scoped_tz.h"

namespace siteagent::app {
namespace {

using siteagent::testing::ScopedTz;

TEST(VersionTest, BuildTimeInLocalZone) {
  struct {
    const char* tz;
    const char* stamp;
    const char* want;
  } cases[] = {
      {"UTC", "undefined", "1970-01-01 00:00:00"},
      {"Asia/Shanghai", "undefined", "1970-01-01 08:00:00"},
      {"UTC", "0", "1970-01-01 00:00:00"},
      {"UTC", "1767322800", "2026-01-02 03:00:00"},
      {"Asia/Shanghai", "1767322800", "2026-01-02 11:00:00"},
      {"UTC", "+86400", "1970-01-02 00:00:00"},
      {"UTC", "-1", "1969-12-31 23:59:59"},
      {"UTC", "", "1970-01-01 00:00:00"},
      {"UTC", "12x", "1970-01-01 00:00:00"},
      {"UTC", "+-5", "1970-01-01 00:00:00"},
      {"UTC", " 5", "1970-01-01 00:00:00"},
      {"UTC", "99999999999999999999", "1970-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatBuildTime(c.stamp), c.want) << c.tz << " " << c.stamp;
  }
}

TEST(VersionTest, FourAlignedLines) {
  ScopedTz tz("UTC");
  EXPECT_EQ(VersionText("1.0.0", "undefined", "undefined", "GNU 12.2.0"),
            "Version:    1.0.0\n"
            "Githash:    undefined\n"
            "Build:      1970-01-01 00:00:00\n"
            "Toolchain:  GNU 12.2.0\n");
  const std::string text = BuildInfoText();
  EXPECT_TRUE(text.starts_with(std::string("Version:    ") + buildinfo::kVersion + "\n")) << text;
}

}  // namespace
}  // namespace siteagent::app
