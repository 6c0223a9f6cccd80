// A real node: full synchronisation of many sites.
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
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

// With no master nothing can be applied: a full synchronisation and a
// deletion are answered with the reason and leave the disk as it was.
TEST_F(E2EFullSync, NoMasterChangesNothing) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const auto sites = Sites(1, 6, port, backend);
  testing::WriteFile(node_.SitePath(5), RenderSite(sites[4]));
  testing::WriteFile(node_.SitePath(6), RenderSite(sites[5]));
  node_.StopNginx();
  node_.StartAgent(node_.StartMgt({Event("fullWebsite", Sites(1, 2, port, backend)),
                                   Event("deleteWebsite", nlohmann::json::array({5}))}));

  auto answers = node_.WaitAnswers(2, 60s);
  ASSERT_EQ(answers.size(), 2u) << node_.Diagnostics();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer["err"], true) << answer;
    EXPECT_NE(answer["msg"].get<std::string>().find("nginx.pid"), std::string::npos) << answer;
  }
  EXPECT_EQ(answers[0]["type"], "fullWebsite");
  EXPECT_EQ(answers[1]["type"], "deleteWebsite");
  EXPECT_EQ(node_.SiteDirEntries(), (std::vector<std::string>{"IF_backend_5", "IF_backend_6"}));
  EXPECT_EQ(testing::ReadFile(node_.SitePath(5)), RenderSite(sites[4]));
}

// The site directory's disk is full: the full synchronisation is answered
// with the write error and every file, the removed one included, is as it
// was.
TEST_F(E2EFullSync, FullDiskChangesNothing) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  const auto sites = Sites(1, 5, port, backend);
  const std::string site_dir = node_.dir() + "/sites-enabled";
  // A small filesystem of its own over the site directory, in the node's
  // private namespace: owned by root, 0755, as the daemon demands.
  // It goes over the daemon's view (/etc/nginx) and is bound over the
  // node directory's too, which a mount made now does not reach.
  const std::string daemon_view = "/etc/nginx/sites-enabled";
  ASSERT_EQ(::mount("tmpfs", daemon_view.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << errno;
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{daemon_view};
  ASSERT_EQ(::mount(daemon_view.c_str(), site_dir.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
  Unmount unbind{site_dir};
  testing::WriteFile(node_.SitePath(5), RenderSite(sites[4]));
  {
    std::FILE* fill = std::fopen((site_dir + "/fill").c_str(), "w");
    ASSERT_NE(fill, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), fill) == block.size() && std::fflush(fill) == 0) {
    }
    std::fclose(fill);
  }
  const auto before = node_.SiteDirEntries();
  node_.StartAgent(node_.StartMgt({Event("fullWebsite", Sites(1, 2, port, backend))}));

  auto answers = node_.WaitAnswers(1, 60s);
  ASSERT_EQ(answers.size(), 1u) << node_.Diagnostics();
  EXPECT_EQ(answers[0]["type"], "fullWebsite");
  EXPECT_EQ(answers[0]["err"], true);
  EXPECT_NE(answers[0]["msg"].get<std::string>().find("no space left on device"), std::string::npos) << answers[0];
  EXPECT_EQ(node_.SiteDirEntries(), before);
  EXPECT_EQ(testing::ReadFile(node_.SitePath(5)), RenderSite(sites[4]));
}

}  // namespace
}  // namespace siteagent::e2e
