// A real node and the management channel: TLS and mutual TLS with
// certificates made by the openssl command line for each test run, proxy
// variables that must not be used, and a dead peer found by keepalive pings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"
#include "tests/support/tcp_relay.h"
#include "utils/fd.h"

namespace siteagent::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the openssl command line in `dir`; false (with its output in *log)
// when it fails.
bool Openssl(const std::string& dir, const std::vector<std::string>& args, std::string* log) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir + "/openssl.log";
  Child child(argv, {"PATH=/usr/bin:/bin"}, out, out, dir);
  auto status = child.Wait(30s);
  *log = testing::ReadFile(out);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A CA and certificates signed by it, made at test time. Files are named
// <name>.pem and <name>.key in dir.
class Pki {
 public:
  bool MakeCa(const std::string& name, std::string* log) const {
    return Openssl(dir_.path(),
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"},
                   log);
  }
  // A leaf certificate for `usage` (serverAuth or clientAuth) with the
  // subject alternative names `san` (may be empty).
  bool MakeLeaf(const std::string& ca, const std::string& name, const std::string& usage, const std::string& san,
                std::string* log) const {
    std::string ext = "extendedKeyUsage=" + usage + "\n";
    if (!san.empty()) ext += "subjectAltName=" + san + "\n";
    testing::WriteFile(path(name + ".ext"), ext);
    return Openssl(dir_.path(),
                   {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
                   log) &&
           Openssl(dir_.path(),
                   {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-set_serial",
                    std::to_string(++serial_), "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
                   log);
  }
  std::string path(const std::string& file) const { return dir_ / file; }

 private:
  testing::TempDir dir_;
  mutable int serial_ = 1;
};

class E2EChannel : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string log;
    // ca signs the servers "mgt-ip" (127.0.0.1) and "mgt-name" (mgt.test)
    // and the agents "agent-a" and "agent-b"; other-ca signs "mgt-other".
    ASSERT_TRUE(pki_.MakeCa("ca", &log) && pki_.MakeCa("other-ca", &log) &&
                pki_.MakeLeaf("ca", "mgt-ip", "serverAuth", "IP:127.0.0.1", &log) &&
                pki_.MakeLeaf("ca", "mgt-name", "serverAuth", "DNS:mgt.test", &log) &&
                pki_.MakeLeaf("other-ca", "mgt-other", "serverAuth", "IP:127.0.0.1", &log) &&
                pki_.MakeLeaf("ca", "agent-a", "clientAuth", "", &log) &&
                pki_.MakeLeaf("ca", "agent-b", "clientAuth", "", &log))
        << log;
  }

  std::vector<std::string> ServerTls(const std::string& name, bool require_client = false) const {
    std::vector<std::string> args{"--tls-cert", pki_.path(name + ".pem"), "--tls-key", pki_.path(name + ".key")};
    if (require_client) args.insert(args.end(), {"--client-ca", pki_.path("ca.pem")});
    return args;
  }

  // The agent's copy of a PKI file, in /etc/nginx/tls: the node directory
  // and what leads to it are root's alone, as the agent wants for every
  // directory above its TLS files (the test's own /tmp is writable by all).
  std::string AgentFile(const std::string& file, mode_t mode = 0644) const {
    fs::create_directories(kTlsDir);
    EXPECT_EQ(::chmod(kTlsDir, 0755), 0);
    const std::string path = std::string(kTlsDir) + "/" + file;
    fs::copy_file(pki_.path(file), path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  size_t Count(const std::string& text, const std::string& needle) const {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Waits until the agent has failed `n` connections.
  bool WaitFailures(size_t n, std::chrono::milliseconds timeout = 25s) {
    return WaitFor([&] { return Count(node_.AgentLog(), "Error occurred when handling controller") >= n; },
                   timeout);
  }

  static constexpr char kTlsDir[] = "/etc/nginx/tls";
  Pki pki_;
};

TEST_F(E2EChannel, TlsWithPinnedCaAndServerName) {
  const int mgt = node_.StartMgt({{{"type", "ping"}}}, 0, ServerTls("mgt-name"));
  node_.StartAgent(mgt, Node::WithConfig(fmt::format("mgt_tls_ca: {}\nmgt_tls_server_name: mgt.test\n", AgentFile("ca.pem"))));
  auto answers = node_.WaitAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["type"], "pong");
  EXPECT_NE(node_.MgtLog().find("(TLS)"), std::string::npos);
}

// The client certificate is read again for every connection: a rotated one
// is used on the next connection, without a restart.
TEST_F(E2EChannel, MutualTlsUsesARotatedClientCertificate) {
  const std::string cert = AgentFile("agent-a.pem");
  const std::string key = AgentFile("agent-a.key", 0640);  // warned about at start
  // Each connection: one ping, then a clean end, so the agent reconnects.
  const int mgt = node_.StartMgt({{{"type", "ping"}}, {{"wait_answers", 1}}, {{"close", true}}}, 0,
                                 ServerTls("mgt-ip", /*require_client=*/true));
  node_.StartAgent(mgt, Node::WithConfig(fmt::format("mgt_tls_ca: {}\nmgt_tls_cert: {}\nmgt_tls_key: {}\n", AgentFile("ca.pem"),
                                           cert, key)));
  ASSERT_TRUE(WaitFor([&] { return node_.MgtLog().find("(CN=agent-a)") != std::string::npos; }, 15s));
  ASSERT_GE(node_.WaitAnswers(1).size(), 1u);
  EXPECT_NE(node_.AgentLog().find(fmt::format("[main] [WARN] mgt_tls_key {} is readable by its group (mode 0640): "
                                              "chmod 600 it unless only trusted users belong to that group (such "
                                              "as ssl-cert)\n",
                                              key)),
            std::string::npos);
  EXPECT_EQ(node_.AgentLog().find("is not encrypted"), std::string::npos);

  testing::WriteFile(cert, testing::ReadFile(pki_.path("agent-b.pem")));
  testing::WriteFile(key, testing::ReadFile(pki_.path("agent-b.key")));
  ASSERT_TRUE(WaitFor([&] { return node_.MgtLog().find("(CN=agent-b)") != std::string::npos; }, 20s));
  auto answers = node_.WaitAnswers(2);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers[1]["type"], "pong");
}

// A server whose certificate does not verify (another CA, or a name that is
// not the address's host) never gets a stream; the agent keeps trying.
TEST_F(E2EChannel, ServerThatFailsVerificationIsNeverAnswered) {
  struct Case {
    std::string server_cert;
    std::string why;  // in the handshake error
  } cases[] = {
      {"mgt-other", "certificate verify failed"},
      {"mgt-name", "Peer name 127.0.0.1 is not in peer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_cert);
    const size_t before = Count(node_.AgentLog(), "Error occurred when handling controller");
    const int mgt = node_.StartMgt({{{"type", "ping"}}}, 0, ServerTls(c.server_cert));
    node_.StartAgent(mgt, Node::WithConfig(fmt::format("mgt_tls_ca: {}\n", AgentFile("ca.pem"))));
    ASSERT_TRUE(WaitFailures(before + 2));
    const std::string log = node_.AgentLog();
    EXPECT_NE(log.find("[controller] [ERROR] Subscribe failed: rpc error: code = Unavailable desc = "),
              std::string::npos);
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    EXPECT_TRUE(node_.Answers().empty());
    EXPECT_EQ(node_.MgtLog().find("agent connected"), std::string::npos);
    EXPECT_TRUE(node_.agent()->running());
  }
}

TEST_F(E2EChannel, ServerRequiringAClientCertificateRefusesAnAgentWithout) {
  const int mgt = node_.StartMgt({{{"type", "ping"}}}, 0, ServerTls("mgt-ip", /*require_client=*/true));
  node_.StartAgent(mgt, Node::WithConfig(fmt::format("mgt_tls_ca: {}\n", AgentFile("ca.pem"))));
  ASSERT_TRUE(WaitFailures(2));
  EXPECT_TRUE(node_.Answers().empty());
  EXPECT_EQ(node_.MgtLog().find("agent connected"), std::string::npos);
  EXPECT_TRUE(node_.agent()->running());
}

// Only root may be able to change what the agent trusts: a TLS file or a
// directory above it that another user owns or could write (and a key that
// others could read) stops start-up with a line that names the setting, the
// file and the fix. One made wrong while the agent runs is refused at the
// next connection, with no connection made, until it is fixed.
TEST_F(E2EChannel, TlsFilesThatOthersCouldChangeAreRefused) {
  const std::string ca = AgentFile("ca.pem"), cert = AgentFile("agent-a.pem"), key = AgentFile("agent-a.key", 0600);
  const std::string config = fmt::format("mgt_tls_ca: {}\nmgt_tls_cert: {}\nmgt_tls_key: {}\n", ca, cert, key);
  constexpr uid_t kSame = static_cast<uid_t>(-1);
  struct Case {
    std::string path;  // what is made wrong
    mode_t mode;       // the wrong mode, or the right one when uid is set
    uid_t uid;         // the wrong owner, or kSame
    std::string want;
  };
  const std::string tls = kTlsDir;
  const Case cases[] = {
      {key, 0644, kSame,
       "mgt_tls_key " + key +
           " is readable by others (mode 0644): chmod 600 it (or 640 with a group that only trusted users belong to, "
           "such as ssl-cert)"},
      {key, 0660, kSame, "mgt_tls_key " + key + " is writable by group or others (mode 0660): chmod go-w " + key},
      {key, 0600, 65534, "mgt_tls_key " + key + " is owned by uid 65534, not root: chown root " + key},
      {cert, 0664, kSame, "mgt_tls_cert " + cert + " is writable by group or others (mode 0664): chmod go-w " + cert},
      {cert, 0644, 65534, "mgt_tls_cert " + cert + " is owned by uid 65534, not root: chown root " + cert},
      {ca, 0666, kSame, "mgt_tls_ca " + ca + " is writable by group or others (mode 0666): chmod go-w " + ca},
      {ca, 0644, 1000, "mgt_tls_ca " + ca + " is owned by uid 1000, not root: chown root " + ca},
      {tls, 0777, kSame,
       "mgt_tls_ca " + ca + ": " + tls + " is writable by group or others (mode 0777): chmod go-w " + tls},
      {tls, 0755, 1000, "mgt_tls_ca " + ca + ": " + tls + " is owned by uid 1000, not root: chown root " + tls},
  };
  auto make_wrong = [](const Case& c) {
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    if (c.uid != kSame) {
      ASSERT_EQ(::chown(c.path.c_str(), c.uid, static_cast<gid_t>(-1)), 0);
    }
  };
  auto fix = [&](const Case& c) {
    ASSERT_EQ(::chown(c.path.c_str(), 0, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.path == key ? 0600 : c.path == tls ? 0755 : 0644), 0);
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    make_wrong(c);
    node_.StartAgent(FreePort(), Node::WithConfig(config));
    auto status = node_.agent()->Wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << node_.AgentLog();
    EXPECT_NE(node_.AgentLog().find("[main] [FATAL] [Failed to load the management channel TLS settings:  " + c.want +
                                    "]\n"),
              std::string::npos)
        << node_.AgentLog();
    fix(c);
  }

  // Each connection: one ping, then a clean end, so the agent reconnects.
  const int mgt = node_.StartMgt({{{"type", "ping"}}, {{"wait_answers", 1}}, {{"close", true}}}, 0,
                                 ServerTls("mgt-ip", /*require_client=*/true));
  Node::AgentOptions options = Node::WithConfig(config);
  options.env = {"SITEAGENT_TEST_RECONNECT_PAUSE_MS=100"};
  node_.StartAgent(mgt, options);
  ASSERT_GE(node_.WaitAnswers(1).size(), 1u) << node_.AgentLog();
  for (const Case* c : {&cases[0], &cases[4], &cases[7]}) {
    SCOPED_TRACE(c->want);
    make_wrong(*c);
    const std::string dial_error = "[controller] [ERROR] Fail to dial: " + c->want + "\n";
    const size_t before = Count(node_.AgentLog(), dial_error);
    ASSERT_TRUE(WaitFor([&] { return Count(node_.AgentLog(), dial_error) >= before + 1; }, 10s)) << node_.AgentLog();
    const size_t connections = Count(node_.MgtLog(), "(CN=agent-a)");
    ASSERT_TRUE(WaitFor([&] { return Count(node_.AgentLog(), dial_error) >= before + 3; }, 10s)) << node_.AgentLog();
    EXPECT_EQ(Count(node_.MgtLog(), "(CN=agent-a)"), connections) << "no connection with a refused file";
    EXPECT_TRUE(node_.agent()->running());

    fix(*c);
    EXPECT_TRUE(WaitFor([&] { return Count(node_.MgtLog(), "(CN=agent-a)") > connections; }, 10s)) << node_.MgtLog();
  }
}

// Without TLS the agent says once, at start, that the channel is plaintext.
TEST_F(E2EChannel, PlaintextIsWarnedOfOnce) {
  const int mgt = node_.StartMgt({{{"type", "ping"}}, {{"wait_answers", 1}}, {{"close", true}}});
  node_.StartAgent(mgt, Node::WithEnv({"SITEAGENT_TEST_RECONNECT_PAUSE_MS=100"}));
  ASSERT_GE(node_.WaitAnswers(2).size(), 2u) << "two connections";
  EXPECT_EQ(Count(node_.AgentLog(),
                  fmt::format("[main] [WARN] The management channel to 127.0.0.1:{} is not encrypted: set mgt_tls_ca "
                              "(and mgt_tls_cert, mgt_tls_key for mutual TLS) to use TLS\n",
                              mgt)),
            1u)
      << node_.AgentLog();
}

TEST_F(E2EChannel, MissingCaFileStopsStartUp) {
  const std::string missing = std::string(kTlsDir) + "/no-such-ca.pem";
  node_.StartAgent(FreePort(), Node::WithConfig(fmt::format("mgt_tls_ca: {}\n", missing)));
  auto status = node_.agent()->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  // The fatal line prints its operands in list form.
  EXPECT_NE(node_.AgentLog().find(fmt::format("[main] [FATAL] [Failed to load the management channel TLS "
                                              "settings:  mgt_tls_ca: open {}: no such file or directory]\n",
                                              missing)),
            std::string::npos);
}

// http_proxy, https_proxy and grpc_proxy name a proxy that takes
// connections and never answers: the agent still connects directly.
TEST_F(E2EChannel, ProxyVariablesAreNotUsed) {
  utils::UniqueFd proxy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(proxy.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(proxy.get(), 16), 0);
  ASSERT_EQ(::getsockname(proxy.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  node_.StartAgent(node_.StartMgt({{{"type", "ping"}}}),
                   Node::WithEnv({"http_proxy=" + url, "https_proxy=" + url, "grpc_proxy=" + url, "HTTP_PROXY=" + url,
                        "HTTPS_PROXY=" + url}));
  auto answers = node_.WaitAnswers(1, 15s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["type"], "pong");
  utils::UniqueFd came(::accept4(proxy.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const int accept_errno = errno;
  EXPECT_FALSE(came.valid()) << "the agent connected to the proxy";
  EXPECT_EQ(accept_errno, EAGAIN);
}

// A peer that vanishes without closing the connection is found by the
// keepalive pings (every 2 s here, 20 s to answer), which go on while the
// stream is quiet; the agent then reconnects after the usual pause.
TEST_F(E2EChannel, FrozenConnectionIsDetectedByKeepalive) {
  const int mgt = node_.StartMgt({{{"type", "ping"}}}, 0, {"--permit-pings"});
  testing::TcpRelay relay(mgt);
  ASSERT_NE(relay.port(), 0);
  node_.StartAgent(relay.port(), Node::WithConfig("mgt_keepalive: 2\n"));
  ASSERT_EQ(node_.WaitAnswers(1).size(), 1u);
  // Three pings on the quiet stream (gRPC's default would stop after two).
  const int writes = relay.client_writes();
  ASSERT_TRUE(WaitFor([&] { return relay.client_writes() >= writes + 3; }, 15s));

  relay.Freeze();
  const auto frozen = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return node_.AgentLog().find("[ERROR] Handle failed: ") != std::string::npos; }, 35s));
  const auto detected = Clock::now() - frozen;
  EXPECT_LT(detected, 25s);
  EXPECT_GT(detected, 15s);  // the 20 s ping time-out, not something else
  auto answers = node_.WaitAnswers(2, 15s);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(relay.accepted(), 2);
}

// A server that wants at least 3 s between pings sends away an agent that
// pings every second (GOAWAY too_many_pings at the third early ping). gRPC
// doubles the interval on its channel, which the agent keeps from one
// connection to the next: after two reconnects (pings every 1 s, then
// 2 s) it pings every 4 s and stays connected. (With a new channel per
// connection it would start again at 1 s and be sent away every 4 s for
// ever.) gRPC's own lines come out in the daemon's format, and the end of
// each stream is logged with gRPC's reason.
TEST_F(E2EChannel, ThrottledKeepaliveOutlastsTheConnection) {
  const int mgt = node_.StartMgt({{{"type", "ping"}}}, 0, {"--min-ping-interval-ms", "3000"});
  testing::TcpRelay relay(mgt);
  ASSERT_NE(relay.port(), 0);
  Node::AgentOptions options = Node::WithConfig("mgt_keepalive: 1\n");
  options.env = {"SITEAGENT_TEST_RECONNECT_PAUSE_MS=100"};
  node_.StartAgent(relay.port(), options);
  ASSERT_TRUE(WaitFor([&] { return relay.accepted() >= 3; }, 30s)) << node_.AgentLog();
  // The third connection lasts; its pings go on.
  const int writes = relay.client_writes();
  EXPECT_FALSE(WaitFor([&] { return relay.accepted() > 3; }, 20s)) << node_.AgentLog();
  EXPECT_GE(relay.client_writes(), writes + 4) << "pings every 4 s";
  EXPECT_EQ(node_.Answers().size(), 3u);

  const std::string log = node_.AgentLog();
  EXPECT_EQ(Count(log, "Received a GOAWAY with error code ENHANCE_YOUR_CALM and debug data equal to "
                       "\"too_many_pings\""),
            2u)
      << log;
  EXPECT_EQ(Count(log, "[ERROR] Handle failed: rpc error: code = Unavailable desc = "), 2u) << log;
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[a-z]+\] \[(DEBUG|INFO|WARN|ERROR|FATAL)\] .*)");
  std::istringstream lines(log);
  for (std::string text; std::getline(lines, text);) EXPECT_TRUE(std::regex_match(text, line)) << text;
}

}  // namespace
}  // namespace siteagent::e2e
