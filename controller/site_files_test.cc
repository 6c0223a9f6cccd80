/*
 * Checks that a site file name maps back to an id only in its plain decimal spelling, while the
 * looser directory test takes any non-empty rest after the prefix.
 */
#include "controller/site_files.h"

#include <gtest/gtest.h>

namespace siteagent::controller {
namespace {

TEST(SiteFiles, NameOfAnIdReadsBackOnlyInItsOwnSpelling) {
  EXPECT_EQ(SiteFileName(int64_t{7}), "IF_backend_7");
  // SiteFileName is a template, so an unsigned id from a deletion spells out in full even beyond
  // int64.
  EXPECT_EQ(SiteFileName(uint64_t{18446744073709551615u}), "IF_backend_18446744073709551615");
  EXPECT_EQ(BackupName(SiteFileName(7)), "BAK_IF_backend_7");

  const struct {
    std::string_view name;
    std::optional<int64_t> site;
  } cases[] = {
      {"IF_backend_7", 7},
      {"IF_backend_0", 0},
      {"IF_backend_9223372036854775807", INT64_MAX},
      {"IF_backend_007", std::nullopt},   // another spelling of 7
      {"IF_backend_+7", std::nullopt},
      {"IF_backend_7 ", std::nullopt},
      {"IF_backend_7.bak", std::nullopt},
      {"IF_backend_", std::nullopt},
      {"IF_backend_18446744073709551615", std::nullopt},  // beyond a record's id
      {"BAK_IF_backend_7", std::nullopt},
      {".tmp.IF_backend_7", std::nullopt},
  };
  // The name is streamed with the failure so that a failing case says which one it was.
  for (const auto& c : cases) EXPECT_EQ(SiteOfFileName(c.name), c.site) << c.name;
}

TEST(SiteFiles, AnyNameAfterThePrefixCountsAsASiteFile) {
  EXPECT_TRUE(IsSiteFileName("IF_backend_7"));
  EXPECT_TRUE(IsSiteFileName("IF_backend_007"));
  EXPECT_TRUE(IsSiteFileName("IF_backend_x"));
  // Nothing follows the prefix, and IsSiteFileName needs at least one byte after it.
  EXPECT_FALSE(IsSiteFileName("IF_backend_"));
  EXPECT_FALSE(IsSiteFileName("BAK_IF_backend_7"));
}

}  // namespace
}  // namespace siteagent::controller
