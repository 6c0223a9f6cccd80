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

// Sites first..last are served (or, with `served` false, none of them is):
// the sweep is repeated until it holds throughout, since workers of the
// previous configuration answer until they have seen the reload.
::testing::AssertionResult Sweep(int port, int first, int last, bool served) {
  int wrong = 0;
  const bool ok = WaitFor(
      [&] {
        wrong = 0;
        for (int id = first; id <= last; ++id) wrong += ServedBy(port, id) != served;
        return wrong == 0;
      },
      20s, 100ms);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " of sites " << first << ".." << last
                                       << (served ? " not served" : " still served");
}

TEST_F(E2EFullSync, TwoHundredSitesInOneReloadThenASubsetRemovesTheRest) {
  constexpr int kSites = 200;
  constexpr int kKept = 50;
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const int mgt = node_.StartMgt({Event("fullWebsite", Sites(1, kSites, port, backend))});
  node_.StartAgent(mgt);

  auto answers = node_.WaitAnswers(1, 60s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["type"], "fullWebsite");
  EXPECT_EQ(answers[0]["err"], false);
  EXPECT_EQ(node_.SiteDirEntries().size(), static_cast<size_t>(kSites));
  EXPECT_EQ(node_.ReloadCount(), 1);
  EXPECT_TRUE(Sweep(port, 1, kSites, true));

  // The next connection brings a smaller complete set.
  node_.StartMgt({Event("fullWebsite", Sites(1, kKept, port, backend))}, mgt);
  answers = node_.WaitAnswers(1, 30s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"], false);
  std::vector<std::string> expected;
  for (int id = 1; id <= kKept; ++id) expected.push_back(fmt::format("IF_backend_{}", id));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(node_.SiteDirEntries(), expected);
  EXPECT_EQ(node_.ReloadCount(), 2);
  // Removed sites are no longer served: their hosts fall to a kept site.
  EXPECT_TRUE(Sweep(port, kKept + 1, kSites, false));
  EXPECT_TRUE(Sweep(port, 1, kKept, true));
}

TEST_F(E2EFullSync, RefusedRecordIsLeftOutAndTheOthersAreServed) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  auto sites = Sites(1, 3, port, backend);
  sites[1]["cert_filename"] = "missing.pem";  // nginx -t refuses this one
  sites[1]["key_filename"] = "missing.key";
  node_.StartAgent(node_.StartMgt({Event("fullWebsite", sites)}));

  auto answers = node_.WaitAnswers(1, 60s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["type"], "fullWebsite");
  EXPECT_EQ(answers[0]["err"], false);
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_1", "IF_backend_3"}));
  EXPECT_TRUE(Sweep(port, 1, 1, true));
  EXPECT_TRUE(Sweep(port, 3, 3, true));
  EXPECT_FALSE(ServedBy(port, 2));
}

}  // namespace
}  // namespace siteagent::e2e
