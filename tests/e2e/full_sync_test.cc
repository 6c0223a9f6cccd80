// A real node: full synchronisation of many sites.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"

namespace siteagent::e2e {
namespace {

using E2EFullSync = NodeTest;

nlohmann::json Sites(int first, int last, int port, int backend) {
  auto list = nlohmann::json::array();
  for (int id = first; id <= last; ++id) {
    list.push_back(Website(id, {fmt::format("s{}.test", id)}, {std::to_string(port)}, backend));
  }
  return list;
}

// Which site answered for host s<id>.test on the shared port.
bool ServedBy(int port, int id) {
  auto reply = HttpGet(port, "/", fmt::format("s{}.test", id));
  return reply.status == 200 &&
         reply.body.find(fmt::format("HB-CE-SUID: {}\n", id)) != std::string::npos;
}

TEST_F(E2EFullSync, TwoHundredSitesInOneReloadThenASubsetRemovesTheRest) {
  constexpr int kSites = 200;
  constexpr int kKept = 50;
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int mgt = node_.StartMgt({Event("fullWebsite", Sites(1, kSites, port, backend)), HoldStream()});
  node_.StartAgent(mgt);

  auto answers = node_.WaitAnswers(1, 60s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["type"], "fullWebsite");
  EXPECT_EQ(answers[0]["err"], false);
  EXPECT_EQ(node_.SiteDirEntries().size(), static_cast<size_t>(kSites));
  EXPECT_EQ(node_.ReloadCount(), 1);
  ASSERT_TRUE(WaitFor([&] { return ServedBy(port, kSites); }, 10s));
  for (int id = 1; id <= kSites; ++id) EXPECT_TRUE(ServedBy(port, id)) << id;

  // The next connection brings a smaller complete set.
  node_.StartMgt({Event("fullWebsite", Sites(1, kKept, port, backend)), HoldStream()}, mgt);
  answers = node_.WaitAnswers(1, 30s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false);
  std::vector<std::string> expected;
  for (int id = 1; id <= kKept; ++id) expected.push_back(fmt::format("IF_backend_{}", id));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(node_.SiteDirEntries(), expected);
  EXPECT_EQ(node_.ReloadCount(), 2);
  // Removed sites are no longer served: their hosts fall to a kept site.
  ASSERT_TRUE(WaitFor([&] { return !ServedBy(port, kSites); }, 10s));
  for (int id = kKept + 1; id <= kSites; ++id) EXPECT_FALSE(ServedBy(port, id)) << id;
  for (int id = 1; id <= kKept; ++id) EXPECT_TRUE(ServedBy(port, id)) << id;
}

}  // namespace
}  // namespace siteagent::e2e
