/*
 * Table tests of SplitHostPort: accepted forms with their expected parts, then rejected forms with
 * their error.
 */
#include "utils/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace siteagent::utils {
namespace {

TEST(HostPortTest, Split) {
  const struct {
    std::string addr;
    std::string host;
    std::string port;
    bool bracketed;
  } good[] = {
      {"10.0.0.5:9002", "10.0.0.5", "9002", false},
      {"mgt.example:9002", "mgt.example", "9002", false},
      {":9100", "", "9100", false},
      {"host:", "host", "", false},
      {"[fd00::5]:9002", "fd00::5", "9002", true},
      {"[]:9100", "", "9100", true},
      {"[::1]:", "::1", "", true},
      {"[::1]:1:2", "::1", "1:2", true},  // the port is the caller's to judge
  };
  // Each check prints its address on failure, so a bad row names itself; ASSERT stops the test
  // before split-> is read on an error.
  for (const auto& c : good) {
    auto split = SplitHostPort(c.addr);
    ASSERT_TRUE(split.has_value()) << c.addr;
    EXPECT_EQ(split->host, c.host) << c.addr;
    EXPECT_EQ(split->port, c.port) << c.addr;
    EXPECT_EQ(split->bracketed, c.bracketed) << c.addr;
  }
  // "[::1]9002" fails because the text after "]" must start with a colon, while "[::1:9002" has no
  // "]" at all, which is checked before any colon.
  const struct {
    std::string addr;
    HostPortError error;
  } bad[] = {
      {"", HostPortError::kMissingPort},
      {"10.0.0.5", HostPortError::kMissingPort},
      {"[::1]", HostPortError::kMissingPort},
      {"[::1]9002", HostPortError::kMissingPort},
      {"::1", HostPortError::kTooManyColons},
      {"fe80::1:9002", HostPortError::kTooManyColons},
      {"[::1:9002", HostPortError::kMissingBracket},
  };
  // ASSERT_FALSE guards split.error(), which is valid only on a failed result.
  for (const auto& c : bad) {
    auto split = SplitHostPort(c.addr);
    ASSERT_FALSE(split.has_value()) << c.addr;
    EXPECT_EQ(split.error(), c.error) << c.addr;
  }
}

}  // namespace
}  // namespace siteagent::utils
