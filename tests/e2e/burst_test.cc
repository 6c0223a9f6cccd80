// A real node: a burst of single website events, sent back to back.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/node.h"

namespace siteagent::e2e {
namespace {

using E2EBurst = NodeTest;

// 100 website events back to back, one that nginx refuses and a ping among
// them: every event is answered in order with its own result, and every
// accepted site is served.
TEST_F(E2EBurst, HundredEventsAreAnsweredInOrderAndServed) {
  const int backend = node_.StartBackend("one");
  const int port = FreePort();
  constexpr int kEvents = 100;
  constexpr int kRefused = 50;  // the index of the refused record
  constexpr int kPing = 30;     // the ping comes before this event
  std::vector<nlohmann::json> script;
  for (int i = 0; i < kEvents; ++i) {
    if (i == kPing) script.push_back(Event("ping", ""));
    auto site = Website(1000 + i, {"s" + std::to_string(i) + ".test"}, {std::to_string(port)}, backend);
    if (i == kRefused) {  // nginx -t fails: the certificate does not exist
      site["cert_filename"] = "missing.pem";
      site["key_filename"] = "missing.key";
    }
    script.push_back(Event("website", site));
  }
  node_.StartAgent(node_.StartMgt(script));

  auto answers = node_.WaitAnswers(kEvents + 1, std::chrono::seconds(120));
  ASSERT_EQ(answers.size(), static_cast<size_t>(kEvents + 1));
  for (int i = 0, a = 0; i < kEvents; ++i, ++a) {
    if (i == kPing) {
      EXPECT_EQ(answers[a]["type"], "pong") << a;
      ++a;
    }
    EXPECT_EQ(answers[a]["type"], "website") << a;
    EXPECT_EQ(answers[a]["err"], i == kRefused) << a;
    if (i == kRefused) {
      const std::string msg = answers[a]["msg"];
      EXPECT_NE(msg.find("cannot load certificate \"/etc/nginx/certs/missing.pem\""), std::string::npos) << msg;
    } else {
      EXPECT_EQ(answers[a]["msg"], "") << a;
    }
  }
  const std::vector<std::string> entries = node_.SiteDirEntries();
  EXPECT_EQ(entries.size(), static_cast<size_t>(kEvents - 1));
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "IF_backend_" + std::to_string(1000 + kRefused)), 0);
  for (int i = 0; i < kEvents; ++i) {
    if (i == kRefused) continue;
    const std::string host = "s" + std::to_string(i) + ".test";
    ASSERT_TRUE(node_.WaitServed(port, host, "HB-CE-SUID: " + std::to_string(1000 + i) + "\n")) << host;
  }
  // Far fewer reloads than events: the burst was applied in batches.
  EXPECT_LT(node_.ReloadCount(), kEvents / 2);
}

}  // namespace
}  // namespace siteagent::e2e
