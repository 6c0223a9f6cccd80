#include "controller/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include <grpcpp/channel.h>

#include "proto/website/client.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"

namespace siteagent::controller {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;

TEST(ChannelTest, CheckAddress) {
  struct Case {
    std::string addr;
    std::string want;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:9002", ""},
      {"mgt.example:9002", ""},
      {"[::1]:9002", ""},
      {"", "empty target address"},
      {"127.0.0.1", "missing port in address \"127.0.0.1\""},
      {"mgt.example", "missing port in address \"mgt.example\""},
      {"mgt.example:", "missing port in address \"mgt.example:\""},
      {"[::1]", "missing port in address \"[::1]\""},
      {"[::1]:", "missing port in address \"[::1]:\""},
      {"[::1]9002", "missing port in address \"[::1]9002\""},
      {"::1", "too many colons in address \"::1\""},
      {"fe80::1:9002", "too many colons in address \"fe80::1:9002\""},
      {"[::1:9002", "missing ']' in address \"[::1:9002\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAddress(c.addr).message(), c.want) << c.addr;
  }
}

constexpr char kCert[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr char kKey[] = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

class TlsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(ca_, kCert);
    WriteFile(cert_, kCert);
    WriteFile(key_, kKey);
    ASSERT_EQ(::chmod(ca_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(cert_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
  }

  // The files and directories are this test's user's, in its own tree.
  ChannelOptions Options(std::string ca = "", std::string cert = "", std::string key = "") const {
    ChannelOptions options;
    options.address = "127.0.0.1:9002";
    options.tls_ca = std::move(ca);
    options.tls_cert = std::move(cert);
    options.tls_key = std::move(key);
    options.tls_owner = ::geteuid();
    options.tls_trusted = dir_.path();
    return options;
  }

  TempDir dir_;
  const std::string ca_ = dir_ / "ca.pem";
  const std::string cert_ = dir_ / "node.pem";
  const std::string key_ = dir_ / "node.key";
};

// Every setting that cannot work is refused, naming the setting and file.
TEST_F(TlsSettingsTest, RefusesWhatCannotWork) {
  WriteFile(dir_ / "empty.pem", "");
  WriteFile(dir_ / "cert-as-key.pem", kCert);
  ASSERT_EQ(::chmod((dir_ / "cert-as-key.pem").c_str(), 0600), 0);
  const std::string missing = dir_ / "missing.pem";
  struct Case {
    std::string ca, cert, key, server_name;
    std::string want;
  } cases[] = {
      {missing, "", "", "", "mgt_tls_ca: open " + missing + ": no such file or directory"},
      {dir_.path(), "", "", "", "mgt_tls_ca: read " + dir_.path() + ": is a directory"},
      {dir_ / "empty.pem", "", "", "", "mgt_tls_ca: " + dir_ / "empty.pem" + " holds no PEM certificate"},
      {ca_, cert_, "", "", "mgt_tls_cert " + cert_ + " is set without mgt_tls_key"},
      {ca_, "", key_, "", "mgt_tls_key " + key_ + " is set without mgt_tls_cert"},
      {"", cert_, key_, "", "mgt_tls_cert is set without mgt_tls_ca"},
      {"", "", "", "mgt.example", "mgt_tls_server_name is set without mgt_tls_ca"},
      {ca_, missing, key_, "", "mgt_tls_cert: open " + missing + ": no such file or directory"},
      {ca_, cert_, missing, "", "mgt_tls_key: open " + missing + ": no such file or directory"},
      {ca_, cert_, dir_ / "cert-as-key.pem", "",
       "mgt_tls_key: " + dir_ / "cert-as-key.pem" + " holds no PEM private key"},
  };
  for (const Case& c : cases) {
    ChannelOptions options = Options(c.ca, c.cert, c.key);
    options.tls_server_name = c.server_name;
    std::vector<std::string> warnings;
    errors::Error err = CheckTlsSettings(options, &warnings);
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.want;
    // The dial refuses the same settings: never a plaintext channel instead.
    std::shared_ptr<grpc::Channel> conn;
    EXPECT_EQ(Dial(options, &conn).message(), err.message());
    EXPECT_EQ(conn, nullptr);
  }
}

TEST_F(TlsSettingsTest, AcceptsUsableFilesAndWarnsOfPlaintext) {
  ChannelOptions options = Options();
  std::vector<std::string> warnings;
  EXPECT_TRUE(CheckTlsSettings(options, &warnings).ok());
  EXPECT_THAT(warnings, ::testing::ElementsAre("The management channel to 127.0.0.1:9002 is not encrypted: set "
                                               "mgt_tls_ca (and mgt_tls_cert, mgt_tls_key for mutual TLS) to use TLS"));

  warnings.clear();
  options.tls_ca = ca_;
  EXPECT_TRUE(CheckTlsSettings(options, &warnings).ok());
  options.tls_cert = cert_;
  options.tls_key = key_;
  options.tls_server_name = "mgt.example";
  EXPECT_TRUE(CheckTlsSettings(options, &warnings).ok());
  EXPECT_TRUE(warnings.empty());
  std::shared_ptr<grpc::Channel> conn;
  EXPECT_TRUE(Dial(options, &conn).ok());
  EXPECT_NE(conn, nullptr);
}

// A key that its group may read (Debian's ssl-cert group) is used with a
// warning; one that others may read is refused at start and at every dial,
// also when the mode changes while the daemon runs.
TEST_F(TlsSettingsTest, KeyModes) {
  ChannelOptions options = Options(ca_, cert_, key_);
  const std::string link = dir_ / "link.key";
  ASSERT_EQ(::symlink(key_.c_str(), link.c_str()), 0);
  struct Case {
    mode_t mode;
    bool through_link;
    std::string want_warning;
    std::string want_err;
  } cases[] = {
      {0600, false, "", ""},
      {0400, true, "", ""},
      {0640, false,
       "mgt_tls_key " + key_ +
           " is readable by its group (mode 0640): chmod 600 it unless only trusted users belong to that group "
           "(such as ssl-cert)",
       ""},
      {0644, false, "",
       "mgt_tls_key " + key_ +
           " is readable by others (mode 0644): chmod 600 it (or 640 with a group that only trusted users belong "
           "to, such as ssl-cert)"},
      {0604, false, "", "mgt_tls_key " + key_ + " is readable by others (mode 0604): "},
      {0602, false, "", "mgt_tls_key " + key_ + " gives others access (mode 0602): chmod 600 it (or 640 "},
      {0660, false, "", "mgt_tls_key " + key_ + " is writable by group or others (mode 0660): chmod go-w " + key_},
      {0644, true, "", "mgt_tls_key " + link + " is readable by others (mode 0644): "},  // the target's mode
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(key_.c_str(), c.mode), 0);
    options.tls_key = c.through_link ? link : key_;
    std::vector<std::string> warnings;
    errors::Error err = CheckTlsSettings(options, &warnings);
    std::shared_ptr<grpc::Channel> conn;
    errors::Error dial_err = Dial(options, &conn);
    if (c.want_err.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(dial_err.ok()) << dial_err.message();
      EXPECT_NE(conn, nullptr);
    } else {
      EXPECT_THAT(err.message(), ::testing::StartsWith(c.want_err)) << c.mode;
      EXPECT_EQ(dial_err.message(), err.message());
      EXPECT_EQ(conn, nullptr) << "no channel, so no connection attempt";
    }
    if (c.want_warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.mode << ": " << ::testing::PrintToString(warnings);
    } else {
      EXPECT_THAT(warnings, ::testing::ElementsAre(c.want_warning));
    }
  }
}

// Only root may be able to change what the agent trusts: each file must be
// root's and not writable by group or others, and so must every directory
// that leads to it (or to the file a link leads to). Each wrong owner or
// mode is refused at start and at every dial, naming the setting, the file
// and the fix.
TEST_F(TlsSettingsTest, FilesAndTheirDirectoriesMustBeRootsAlone) {
  const bool root = ::geteuid() == 0;
  // Each file in a directory of its own; the key through a link whose
  // target lies in yet another directory.
  for (const char* sub : {"ca", "cert", "key", "keys"}) {
    std::filesystem::create_directory(dir_ / sub);
    ASSERT_EQ(::chmod((dir_ / sub).c_str(), 0755), 0);
  }
  const std::string ca = dir_ / "ca/ca.pem", cert = dir_ / "cert/node.pem", key = dir_ / "key/node.key";
  const std::string target = dir_ / "keys/node.key";
  std::filesystem::rename(ca_, ca);
  std::filesystem::rename(cert_, cert);
  std::filesystem::rename(key_, target);
  ASSERT_EQ(::symlink(target.c_str(), key.c_str()), 0);
  const ChannelOptions options = Options(ca, cert, key);
  const std::string owner = root ? "root" : fmt::format("uid {}", ::geteuid());
  const std::string chown = root ? "root" : std::to_string(::geteuid());
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kSame = static_cast<uid_t>(-1);

  struct Case {
    std::string path;  // what is changed
    mode_t mode;       // 0: left as it is
    uid_t uid;         // kSame: left as it is
    std::string want;
  } cases[] = {
      {ca, 0664, kSame, "mgt_tls_ca " + ca + " is writable by group or others (mode 0664): chmod go-w " + ca},
      {ca, 0646, kSame, "mgt_tls_ca " + ca + " is writable by group or others (mode 0646): chmod go-w " + ca},
      {ca, 0, kNobody, fmt::format("mgt_tls_ca {} is owned by uid 65534, not {}: chown {} {}", ca, owner, chown, ca)},
      {cert, 0620, kSame, "mgt_tls_cert " + cert + " is writable by group or others (mode 0620): chmod go-w " + cert},
      {cert, 0, kNobody,
       fmt::format("mgt_tls_cert {} is owned by uid 65534, not {}: chown {} {}", cert, owner, chown, cert)},
      {target, 0, kNobody,
       fmt::format("mgt_tls_key {} is owned by uid 65534, not {}: chown {} {}", key, owner, chown, key)},
      {dir_ / "ca", 0775, kSame,
       fmt::format("mgt_tls_ca {}: {} is writable by group or others (mode 0775): chmod go-w {}", ca, dir_ / "ca",
                   dir_ / "ca")},
      {dir_ / "cert", 01777, kSame,
       fmt::format("mgt_tls_cert {}: {} is writable by group or others (mode 1777): chmod go-w {}", cert,
                   dir_ / "cert", dir_ / "cert")},
      {dir_ / "key", 0757, kSame,
       fmt::format("mgt_tls_key {}: {} is writable by group or others (mode 0757): chmod go-w {}", key, dir_ / "key",
                   dir_ / "key")},
      // The directory of the link's target.
      {dir_ / "keys", 0770, kSame,
       fmt::format("mgt_tls_key {}: {} is writable by group or others (mode 0770): chmod go-w {}", key,
                   dir_ / "keys", dir_ / "keys")},
      {dir_ / "keys", 0, kNobody,
       fmt::format("mgt_tls_key {}: {} is owned by uid 65534, not {}: chown {} {}", key, dir_ / "keys", owner, chown,
                   dir_ / "keys")},
      // The top of the tree, above every file.
      {dir_.path(), 0750, kNobody,
       fmt::format("mgt_tls_ca {}: {} is owned by uid 65534, not {}: chown {} {}", ca, dir_.path(), owner, chown,
                   dir_.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.uid != kSame && !root) continue;  // only root can give a file away
    std::vector<std::string> warnings;
    ASSERT_TRUE(CheckTlsSettings(options, &warnings).ok());
    struct stat before {};
    ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    }
    if (c.uid != kSame) {
      ASSERT_EQ(::chown(c.path.c_str(), c.uid, static_cast<gid_t>(-1)), 0);
    }

    EXPECT_EQ(CheckTlsSettings(options, &warnings).message(), c.want);
    // A file or directory made wrong while the daemon runs: the next dial
    // refuses it and makes no channel.
    std::shared_ptr<grpc::Channel> conn;
    EXPECT_EQ(Dial(options, &conn).message(), c.want);
    EXPECT_EQ(conn, nullptr);

    ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
  }
}

// Connections share the kept channel until the address or a TLS file's
// contents change, or a connection attempt on it failed.
TEST_F(TlsSettingsTest, DialerKeepsOneChannel) {
  Dialer dialer;
  ChannelOptions options = Options(ca_, cert_, key_);
  options.address = "127.0.0.1:" + std::to_string(testing::FreePort());
  // The previous connection ended; the next one dials.
  auto dial = [&] {
    dialer.ConnectionEnded();
    std::shared_ptr<grpc::Channel> conn;
    EXPECT_TRUE(dialer.Dial(options, &conn).ok());
    return conn;
  };
  std::shared_ptr<grpc::Channel> kept = dial();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(dial(), kept);
  WriteFile(cert_, kCert);  // written again, the same text
  EXPECT_EQ(dial(), kept);

  struct Case {
    std::string what;
    std::function<void()> change;
  } cases[] = {
      {"a rotated certificate", [&] { WriteFile(cert_, std::string(kCert) + kCert); }},
      {"a new key", [&] { WriteFile(key_, std::string(kKey) + "\n"); }},
      {"a new CA", [&] { WriteFile(ca_, std::string(kCert) + "\n"); }},
      {"another server name", [&] { options.tls_server_name = "mgt.example"; }},
      {"another address", [&] { options.address = "127.0.0.1:" + std::to_string(testing::FreePort()); }},
  };
  for (const Case& c : cases) {
    c.change();
    std::shared_ptr<grpc::Channel> next = dial();
    EXPECT_NE(next, kept) << c.what;
    EXPECT_EQ(dial(), next) << c.what;
    kept = next;
  }

  // A refused file makes no channel; once fixed, the kept one is used again.
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  std::shared_ptr<grpc::Channel> conn;
  EXPECT_FALSE(dialer.Dial(options, &conn).ok());
  EXPECT_EQ(conn, nullptr);
  ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
  EXPECT_EQ(dial(), kept);

  // A stream that could not connect (nobody listens there) leaves the
  // channel in transient failure, where gRPC would fail the next stream at
  // once: the next connection gets a new channel, and so a new attempt.
  options = Options();
  options.address = "127.0.0.1:" + std::to_string(testing::FreePort());
  kept = dial();
  ASSERT_EQ(dial(), kept);
  grpc::ClientContext ctx;
  std::unique_ptr<website::Website_SubscribeClient> stream;
  EXPECT_TRUE(website::NewWebsiteClient(kept)->Subscribe(&ctx, &stream).failed());
  EXPECT_NE(dial(), kept);
}

}  // namespace
}  // namespace siteagent::controller
