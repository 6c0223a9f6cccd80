/*
 * Exercises ProcProcessTable on the live system, using the test binary's own process and its
 * parent; the binary's title holds "siteagent_tests". It also tests ParsePid on fixed text.
 */
#include "pkg/ngcmd/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace siteagent::ngcmd {
namespace {

TEST(ProcProcessTableTest, SeesThisProcessAmongItsParentsChildren) {
  ProcProcessTable table;
  auto children = table.ChildrenOf(::getppid());
  ASSERT_TRUE(children.has_value());
  bool found = false;
  for (const auto& p : *children) found |= p.pid == ::getpid() && p.title.find("siteagent_tests") != std::string::npos;
  EXPECT_TRUE(found);
  // 999999999 passes ParsePid but lies above Linux's largest pid, so it names no process and must
  // give nothing.
  EXPECT_FALSE(table.ChildrenOf(999999999).has_value());
}

TEST(ProcProcessTableTest, HintListsThisProcessAmongItsParentsChildren) {
  ProcProcessTable table;
  auto children = table.ChildrenHint(::getppid());
  // Without the kernel's children file the hint is nothing, so the test is skipped rather than
  // failed.
  if (!children) GTEST_SKIP() << "no /proc/<pid>/task/<pid>/children (CONFIG_PROC_CHILDREN)";
  bool found = false;
  for (const auto& p : *children) found |= p.pid == ::getpid() && p.title.find("siteagent_tests") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_FALSE(table.ChildrenHint(999999999).has_value());
}

TEST(ProcProcessTableTest, DescribesThisProcess) {
  ProcProcessTable table;
  const auto before = std::chrono::system_clock::now();
  auto info = table.Describe(::getpid());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->uid, ::geteuid());
  EXPECT_NE(info->title.find("siteagent_tests"), std::string::npos) << info->title;
  // Started before now, give or take a clock tick and the boot clock's drift.
  EXPECT_LT(info->started, before + ClockTick() + std::chrono::milliseconds(50));
  EXPECT_FALSE(table.Describe(999999999).has_value());
}

TEST(ProcProcessTableTest, ParsePid) {
  EXPECT_EQ(ParsePid("100\n"), 100);
  EXPECT_EQ(ParsePid(" 7 "), 7);
  for (const char* bad : {"", "\n", "0", "-1", "1a", "1234567890"}) EXPECT_EQ(ParsePid(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace siteagent::ngcmd
