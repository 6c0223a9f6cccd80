/*
 * Tests initConfigsFrom through Load, which writes a config.yml into a fresh temporary directory
 * and loads it with a given list of environment entries. The table cases check where the
 * management address and nginx timeout come from and how zero, negative, non-numeric and huge
 * values are mapped. Further tests cover the metrics address, nginx_test, the reload confirmation
 * timeout, the ignored log section, a directory given as the file path, and the management channel
 * settings.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace siteagent::config {
namespace {

using siteagent::testing::TempDir;

// Loads a config.yml holding `file` ("<none>": no file) with the
// environment `env`; loading must succeed.
Config Load(const std::string& file, const std::vector<std::string>& env) {
  // A new directory per call keeps one case's file from leaking into the next.
  TempDir dir;
  const std::string path = dir / "config.yml";
  if (file != "<none>") siteagent::testing::WriteFile(path, file);
  Config config;
  EXPECT_TRUE(initConfigsFrom(path, env, &config).ok()) << file;
  return config;
}

struct Case {
  const char* name;
  std::string file;  // content of config.yml; "<none>" for no file
  std::vector<std::string> env;
  std::string want_addr;
  // The nginx timeout the tests expect when nginx_timeout is unset or invalid.
  int64_t want_timeout = 120;
};

TEST(ConfigTest, ManagementAddressAndTimeout) {
  // After the prefix, variable names match only in the key's lower case, and the prefix itself
  // only in upper case; a setting in the file beats the same setting from a prefixed variable.
  const Case cases[] = {
      {"defaults", "<none>", {}, "169.254.10.1:9002"},
      {"file line with port", "mgt_addr: 10.1.2.3:9002\n", {}, "10.1.2.3:9002"},
      {"quoted", "mgt_addr: \"10.1.2.3:1\"\n", {}, "10.1.2.3:1"},
      {"last line wins", "mgt_addr: a:1\nmgt_addr: b:2\n", {}, "b:2"},
      {"prefixed env", "<none>", {"HARBROOK_mgt_addr=e:1"}, "e:1"},
      {"file beats prefixed env", "mgt_addr: f:1\n", {"HARBROOK_mgt_addr=e:1"}, "f:1"},
      {"MGT_ADDR beats both", "mgt_addr: f:1\n", {"HARBROOK_mgt_addr=e:1", "MGT_ADDR=m:1"}, "m:1"},
      {"MGT_ADDR empty", "mgt_addr: f:1\n", {"MGT_ADDR="}, ""},
      {"first MGT_ADDR counts", "<none>", {"MGT_ADDR=a:1", "MGT_ADDR=b:2"}, "a:1"},
      {"prefixed upper case is not read", "<none>", {"HARBROOK_MGT_ADDR=u:1"}, "169.254.10.1:9002"},
      {"lower-case prefix ignored", "<none>", {"harbrook_mgt_addr=l:1"}, "169.254.10.1:9002"},
      {"other names ignored", "<none>", {"MGT_ADDRX=x", "XMGT_ADDR=y"}, "169.254.10.1:9002"},
      {"timeout", "nginx_timeout: 30\n", {}, "169.254.10.1:9002", 30},
      {"timeout from env", "<none>", {"HARBROOK_nginx_timeout=7"}, "169.254.10.1:9002", 7},
      {"timeout zero", "nginx_timeout: 0\n", {}, "169.254.10.1:9002", 120},
      {"timeout negative", "nginx_timeout: -5\n", {}, "169.254.10.1:9002", 120},
      {"timeout not a number", "nginx_timeout: 3s\n", {}, "169.254.10.1:9002", 120},
      {"timeout capped", "nginx_timeout: 99999999999999999999\n", {}, "169.254.10.1:9002", 86400},
  };
  for (const Case& c : cases) {
    const Config config = Load(c.file, c.env);
    EXPECT_EQ(config.MgtWebserver, c.want_addr) << c.name;
    EXPECT_EQ(config.NginxTimeout.count(), c.want_timeout) << c.name;
    // Every case also checks that the log record keeps its built-in output and level.
    EXPECT_EQ(config.Log.Output, "stdout") << c.name;
    EXPECT_EQ(config.Log.Level, "info") << c.name;
  }
}

// Metrics serving stays off, with an empty address, unless the file or a prefixed variable sets
// it; a quoted IPv6 address is taken without its quotes.
TEST(ConfigTest, MetricsAddressIsOffUnlessSet) {
  struct MetricsCase {
    std::string file;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"", {}, ""},
      {"metrics_addr: 127.0.0.1:9100\n", {}, "127.0.0.1:9100"},
      {"metrics_addr: \"[::1]:9100\"\n", {}, "[::1]:9100"},
      {"", {"HARBROOK_metrics_addr=:9100"}, ":9100"},
  };
  for (const MetricsCase& c : cases) {
    const Config config = Load(c.file, c.env);
    EXPECT_EQ(config.MetricsAddr, c.want) << c.file;
  }
}


TEST(ConfigTest, NginxTest) {
  // A missing setting keeps kAlways; the last check shows that an unknown name fails the whole
  // load with a message listing both accepted names.
  EXPECT_EQ(Load("<none>", {}).NginxTest, ngcmd::NginxTest::kAlways);
  EXPECT_EQ(Load("nginx_test: always\n", {}).NginxTest, ngcmd::NginxTest::kAlways);
  EXPECT_EQ(Load("nginx_test: on_refusal\n", {}).NginxTest, ngcmd::NginxTest::kOnRefusal);
  EXPECT_EQ(Load("<none>", {"HARBROOK_nginx_test=on_refusal"}).NginxTest, ngcmd::NginxTest::kOnRefusal);
  TempDir dir;
  siteagent::testing::WriteFile(dir / "config.yml", "nginx_test: never\n");
  Config config;
  EXPECT_EQ(initConfigsFrom(dir / "config.yml", {}, &config).message(),
            "nginx_test is \"never\", not always or on_refusal");
}

// Read by the same helper as nginx_timeout but with 10 as its default; each case also checks that
// nginx_timeout stays at its default, so the two keys do not mix.
TEST(ConfigTest, ReloadConfirmTimeout) {
  const struct {
    std::string file;
    std::vector<std::string> env;
    int64_t want;
  } cases[] = {
      {"", {}, 10},
      {"reload_confirm_timeout: 3\n", {}, 3},
      {"", {"HARBROOK_reload_confirm_timeout=4"}, 4},
      {"reload_confirm_timeout: 0\n", {}, 10},
      {"reload_confirm_timeout: -1\n", {}, 10},
      {"reload_confirm_timeout: 2s\n", {}, 10},
      {"reload_confirm_timeout: 99999999999999999999\n", {}, 86400},
  };
  for (const auto& c : cases) {
    const Config config = Load(c.file, c.env);
    EXPECT_EQ(config.ReloadConfirmTimeout.count(), c.want) << c.file;
    EXPECT_EQ(config.NginxTimeout.count(), 120) << c.file;
  }
}

// Neither the file's log section nor prefixed variables change Output or Level.
TEST(ConfigTest, LogSectionHasNoEffect) {
  const Config config =
      Load("log:\n  output: /tmp/x.log\n  level: debug\nlog: stderr\n", {"HARBROOK_log=stderr", "HARBROOK_output=stderr"});
  EXPECT_EQ(config.Log.Output, "stdout");
  EXPECT_EQ(config.Log.Level, "info");
}

TEST(ConfigTest, DirectoryPathIsNoError) {
  TempDir dir;
  Config config;
  // A directory at the config path is no error, and prefixed variables still apply.
  EXPECT_TRUE(initConfigsFrom(dir.path(), {"HARBROOK_mgt_addr=e:1"}, &config).ok());
  EXPECT_EQ(config.MgtWebserver, "e:1");
}

// Keepalive keeps 0 as no pings, while a zero message limit falls back to 4; a value that is not a
// number keeps the default for both.
TEST(ConfigTest, ManagementChannelSettings) {
  struct ChannelCase {
    const char* name;
    std::string file;
    std::vector<std::string> env;
    int64_t want_keepalive = 330;
    int64_t want_mib = 4;
  } cases[] = {
      {"defaults", "", {}},
      {"keepalive", "mgt_keepalive: 60\n", {}, 60},
      {"keepalive off", "mgt_keepalive: 0\n", {}, 0},
      {"keepalive from env", "", {"HARBROOK_mgt_keepalive=0"}, 0},
      {"keepalive not a number keeps pings", "mgt_keepalive: 5m\n", {}, 330},
      {"keepalive negative", "mgt_keepalive: -1\n", {}, 330},
      {"keepalive capped", "mgt_keepalive: 999999999\n", {}, 86400},
      {"message limit", "mgt_max_message_mib: 32\n", {}, 330, 32},
      {"message limit zero", "mgt_max_message_mib: 0\n", {}, 330, 4},
      {"message limit not a number", "mgt_max_message_mib: 8M\n", {}, 330, 4},
      {"message limit capped", "mgt_max_message_mib: 1024\n", {}, 330, 256},
  };
  for (const ChannelCase& c : cases) {
    const Config config = Load(c.file, c.env);
    EXPECT_EQ(config.MgtKeepalive.count(), c.want_keepalive) << c.name;
    EXPECT_EQ(config.MgtMaxMessageMib, c.want_mib) << c.name;
    // TLS stays off unless mgt_tls_ca is set, which no table case does.
    EXPECT_EQ(config.MgtTlsCa, "") << c.name;
  }

  // The values come from mixed sources: three from the file, one of them quoted, and the key path
  // from a prefixed variable.
  const Config config = Load(
      "mgt_tls_ca: /etc/siteagentd/ca.pem\nmgt_tls_cert: \"/etc/siteagentd/node.pem\"\nmgt_tls_server_name: mgt.example\n",
      {"HARBROOK_mgt_tls_key=/etc/siteagentd/node.key"});
  EXPECT_EQ(config.MgtTlsCa, "/etc/siteagentd/ca.pem");
  EXPECT_EQ(config.MgtTlsCert, "/etc/siteagentd/node.pem");
  EXPECT_EQ(config.MgtTlsKey, "/etc/siteagentd/node.key");
  EXPECT_EQ(config.MgtTlsServerName, "mgt.example");
}

// Checks only the prefix and port of the built-in address.
TEST(ConfigTest, DefaultAddressIsLinkLocalButNotMetadata) {
  const std::string addr = Config().MgtWebserver;
  EXPECT_TRUE(addr.starts_with("169.254.")) << addr;
  EXPECT_TRUE(addr.ends_with(":9002")) << addr;
  EXPECT_FALSE(addr.starts_with("169.254.169.254")) << addr;
}

}  // namespace
}  // namespace siteagent::config
