// A real node seen the way an operator sees it: /status over the unix
// socket, /healthz and /readyz beside /metrics, and the drift check.
#include <grp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/node.h"
#include "tests/support/exposition.h"
#include "tests/support/temp_dir.h"

namespace siteagent::e2e {
namespace {

using E2EStatus = NodeTest;

// Reads the whole file as bytes and returns its SHA-256 as 64 lowercase hex characters, the form
// /status gives in each site's "sha256". {:02x} pads each byte, so the byte 0x0a becomes "0a" and
// not "a". A file that cannot be opened reads as empty and yields the hash of empty content.
std::string FileSha(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  unsigned char d[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// GET /status over the unix socket; the body, or "" when no answer came.
std::string GetStatus(const std::string& socket_path) {
  // SOCK_CLOEXEC keeps this descriptor out of any process the test starts while the request is
  // open.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied into the zeroed struct, so the path always ends
  // in a NUL, and a longer path is cut short.
  socket_path.copy(sun.sun_path, sizeof sun.sun_path - 1);
  // A socket that is not there yet, or a refused connect, yields "" so that callers can poll until
  // the daemon listens.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    ::close(fd);
    return "";
  }
  // HTTP/1.0 makes the server close the connection after its reply, which is what ends the read
  // loop below.
  const std::string request = "GET /status HTTP/1.0\r\nHost: localhost\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buf[65536];
  // Reads until EOF (0) or an error (-1); the whole reply, headers included, is kept.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The headers end at the first blank line; the body starts 4 bytes after it.
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// Parsing without exceptions turns an empty or broken body into a discarded value, which is not an
// object, so SiteOf yields null and CheckedAt yields "".
nlohmann::json Status(const std::string& socket_path) {
  const std::string body = GetStatus(socket_path);
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// The errno of a connect to the socket from a child running as nobody.
int ConnectAsNobody(const std::string& socket_path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups are dropped first, then the gid, then the uid, because once the uid is dropped the
    // child may no longer change its groups. Exit status 100 marks a failed drop, as distinct from
    // a connect errno.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(100);
    }
    // The child's exit status carries the connect result: 0 on success, otherwise errno, which
    // fits in the 8 bits of an exit status (EACCES for a socket it may not open).
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    socket_path.copy(sun.sun_path, sizeof sun.sun_path - 1);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The schema block of the README's "/status" section.
std::string ReadmeSchema() {
  std::ifstream in(Node::SourceDir() + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // The schema is the first ```json fence after the marker; 8 is the length of "```json\n". For a
  // fence at offset 100, the schema starts at 108 and ends before the next "\n```".
  size_t at = s.find("<!-- status-schema -->");
  if (at == std::string::npos) return "";
  at = s.find("```json\n", at);
  const size_t end = s.find("\n```", at + 8);
  return s.substr(at + 8, end - at - 8);
}

// "" when `doc` validates against the README's schema (python3-jsonschema).
std::string SchemaProblems(const std::string& doc, const std::string& work) {
  // Both texts go to files in `work` so that python3 can load them. jsonschema.validate takes the
  // instance (argv[2], the status) and then the schema (argv[1]), and it raises on the first
  // mismatch. That makes the shell fail, and its merged stderr becomes the returned problems.
  testing::WriteFile(work + "/schema.json", ReadmeSchema());
  testing::WriteFile(work + "/status.json", doc);
  std::string out;
  const bool valid = testing::RunShell(
      fmt::format("python3 -c 'import json,sys,jsonschema; jsonschema.validate(json.load(open(sys.argv[2])), "
                  "json.load(open(sys.argv[1])))' '{0}/schema.json' '{0}/status.json' 2>&1",
                  work),
      &out);
  return valid ? "" : out;
}

// Scrapes /metrics afresh on each call and takes one series' value from the exposition text.
double Metric(int metrics_port, const std::string& series) {
  return testing::SeriesValue(HttpGet(metrics_port, "/metrics").body, series);
}

// When the drift check last ran, as /status says; "" before the first.
std::string CheckedAt(const std::string& socket_path) {
  // A body that is not an object, or one without a string drift.checked_at, counts as no check
  // yet.
  nlohmann::json doc = Status(socket_path);
  if (!doc.is_object() || !doc["drift"]["checked_at"].is_string()) return "";
  return doc["drift"]["checked_at"];
}

// Waits until the drift check has run `n` more times (its time in /status
// moved on n times; it runs every second in these tests).
bool WaitDriftChecks(const std::string& socket_path, int n) {
  // The first value seen is the baseline. Each poll that finds a different time counts as one
  // check. With n = 2, baseline T0, then T1 gives n = 1 and T2 gives n = 0, which returns true.
  // Two checks that fall between polls count as one, so this may wait longer than n checks, never
  // shorter. It polls every 100ms for up to 10s.
  std::string last = CheckedAt(socket_path);
  return WaitFor(
      [&] {
        if (const std::string at = CheckedAt(socket_path); at != last) {
          last = at;
          --n;
        }
        return n <= 0;
      },
      10s, 100ms);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Matches do not overlap, because the search resumes after each match: "aaaa" holds "aa" twice.
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// Returns JSON null when the document is not an object or has no site with that id. The chained
// lookups in the tests then read null instead of failing. An absent "sites" iterates as empty.
nlohmann::json SiteOf(const nlohmann::json& doc, int64_t id) {
  if (!doc.is_object()) return nullptr;
  for (const auto& s : doc["sites"]) {
    if (s["id"] == id) return s;
  }
  return nullptr;
}

// A socket directory that others may enter (so that only the socket's own
// mode keeps them out).
struct SocketDir {
  // mkdtemp creates the directory with mode 0700. Opening it to 0755 lets nobody reach the socket,
  // so an EACCES can come only from the socket's own mode.
  SocketDir() {
    char tmpl[] = "/tmp/siteagent-status-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);
  }
  // The socket is removed before the directory, since rmdir only removes an empty directory.
  ~SocketDir() {
    ::unlink((path + "/status.sock").c_str());
    ::rmdir(path.c_str());
  }
  std::string socket() const { return path + "/status.sock"; }
  std::string path;
};

// A full list of three sites is followed by a record for site 2 whose certificate files do not
// exist, then by a good record for site 2. /status must show the refusal and then its clearing,
// and only root may open the socket.
TEST_F(E2EStatus, StatusListsTheSyncRefusalsClearAndOnlyRootConnects) {
  const int backend = node_.StartBackend("one");
  const std::string port = std::to_string(FreePort());
  const int metrics_port = FreePort();
  auto refused = Website(2, {"two.test"}, {port}, backend);
  refused["cert_filename"] = "missing.pem";  // nginx -t refuses: no such certificate
  refused["key_filename"] = "missing.key";
  // The script: after the full list has its one answer, the refused record is sent. After its
  // answer, a 1.5s pause leaves the refusal visible before the good record arrives.
  const int mgt = node_.StartMgt({
      Event("fullWebsite", nlohmann::json::array({Website(1, {"one.test"}, {port}, backend),
                                                  Website(2, {"two.test"}, {port}, backend),
                                                  Website(3, {"three.test", "www.three.test"}, {port}, backend)})),
      {{"wait_answers", 1}},
      Event("website", refused),
      {{"wait_answers", 2}},
      {{"sleep_ms", 1500}},
      Event("website", Website(2, {"two.test"}, {port}, backend)),
  });
  SocketDir dir;
  node_.StartAgent(mgt, Node::WithConfig(fmt::format("metrics_addr: 127.0.0.1:{}\nstatus_socket: {}\n", metrics_port,
                                                     dir.socket())));
  // The two answers are for the full list and for the refused record.
  ASSERT_EQ(node_.WaitAnswers(2).size(), 2u);

  nlohmann::json doc;
  // Polls until site 2 carries a refusal; `doc` keeps the last site seen, for the failure message.
  ASSERT_TRUE(WaitFor([&] { return !(doc = SiteOf(Status(dir.socket()), 2))["refused"].is_null(); }, 10s)) << doc;
  EXPECT_NE(doc["refused"]["error"].get<std::string>().find("missing.pem"), std::string::npos) << doc;
  // The raw body is kept for schema validation. Parsing it with exceptions here is deliberate,
  // since the status must now be valid JSON.
  const std::string full = GetStatus(dir.socket());
  doc = nlohmann::json::parse(full);
  ASSERT_EQ(doc["sites"].size(), 3u) << doc;
  // The hash of each site matches the bytes on disk, including site 2 while its later record
  // stands refused.
  for (int64_t id : {1, 2, 3}) EXPECT_EQ(SiteOf(doc, id)["sha256"], FileSha(node_.SitePath(id))) << id;
  EXPECT_EQ(SiteOf(doc, 3)["server_names"], nlohmann::json::array({"three.test", "www.three.test"}));
  EXPECT_EQ(doc["stream"]["connected"], true);
  EXPECT_GT(doc["nginx"]["master_pid"].get<int>(), 0);
  EXPECT_EQ(SchemaProblems(full, node_.work()), "");
  EXPECT_EQ(Metric(metrics_port, "siteagent_sites_refused"), 1);

  // The third answer is for the good record of site 2; the refusal and its gauge then clear.
  ASSERT_EQ(node_.WaitAnswers(3).size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return SiteOf(Status(dir.socket()), 2)["refused"].is_null(); }, 10s));
  EXPECT_EQ(Metric(metrics_port, "siteagent_sites_refused"), 0);
  EXPECT_GT(Metric(metrics_port, "siteagent_last_full_sync_timestamp_seconds"), 0);

  struct stat st {};
  ASSERT_EQ(::stat(dir.socket().c_str(), &st), 0);
  // Only the owner (root) may read or write the socket; with the directory open to all, a connect
  // by nobody fails with EACCES.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ConnectAsNobody(dir.socket()), EACCES);
}

// /readyz follows whether nginx's master runs. /healthz turns 503 while a heartbeat is held
// through the hold file, whose content names the held heartbeat; the bound of 7s on the heartbeat
// is why the waits are 15s.
TEST_F(E2EStatus, ReadyzFollowsNginxsMasterAndHealthzAHeldHeartbeat) {
  const int metrics_port = FreePort();
  const std::string hold = node_.work() + "/hold";
  Node::AgentOptions options = Node::WithConfig(fmt::format("metrics_addr: 127.0.0.1:{}\n", metrics_port));
  options.env = {"SITEAGENT_TEST_HEARTBEAT_BOUND_MS=7000", "SITEAGENT_TEST_HOLD_HEARTBEAT_FILE=" + hold};
  node_.StartAgent(node_.StartMgt({}), options);

  HttpReply reply;
  ASSERT_TRUE(WaitFor([&] { return (reply = HttpGet(metrics_port, "/readyz")).status == 200; }, 10s)) << reply.body;
  EXPECT_EQ(HttpGet(metrics_port, "/healthz").status, 200);

  // With nginx stopped, /readyz answers 503 and its body gives the reason; a restart brings it
  // back to 200.
  node_.StopNginx();
  ASSERT_TRUE(WaitFor([&] { return (reply = HttpGet(metrics_port, "/readyz")).status == 503; }, 10s));
  EXPECT_NE(reply.body.find("nginx's master is not running"), std::string::npos) << reply.body;
  std::string why;
  ASSERT_TRUE(node_.StartNginx(&why)) << why;
  EXPECT_TRUE(WaitFor([&] { return HttpGet(metrics_port, "/readyz").status == 200; }, 10s));

  // Holding the "schedule" heartbeat makes /healthz fail once its bound passes. The body names it,
  // and removing the file restores 200.
  testing::WriteFile(hold, "schedule\n");
  ASSERT_TRUE(WaitFor([&] { return (reply = HttpGet(metrics_port, "/healthz")).status == 503; }, 15s, 200ms));
  EXPECT_NE(reply.body.find("schedule"), std::string::npos) << reply.body;
  ::unlink(hold.c_str());
  EXPECT_TRUE(WaitFor([&] { return HttpGet(metrics_port, "/healthz").status == 200; }, 15s, 200ms));
}

// A site file edited by hand is reported as changed drift, once in the log, and left as it is.
// Only a new record of the site rewrites the file, and that clears the drift.
TEST_F(E2EStatus, HandEditIsDriftUntilTheNextRecordRewritesIt) {
  const int backend = node_.StartBackend("one");
  const std::string port = std::to_string(FreePort());
  const int metrics_port = FreePort();
  const auto site = Website(5, {"five.test"}, {port}, backend);
  const int mgt = node_.StartMgt({
      Event("website", site),
      {{"wait_answers", 1}},
  });
  const std::string socket = node_.work() + "/status.sock";
  Node::AgentOptions options = Node::WithConfig(fmt::format("metrics_addr: 127.0.0.1:{}\n", metrics_port));
  // The drift check runs every second, and a lost management connection is retried after 100ms, so
  // the restarted server below is reached quickly.
  options.env = {"SITEAGENT_TEST_DRIFT_EVERY_S=1", "SITEAGENT_TEST_RECONNECT_PAUSE_MS=100"};
  node_.StartAgent(mgt, options);
  ASSERT_EQ(node_.WaitAnswers(1).size(), 1u);

  {
    // The temporary stream is flushed and closed at the end of the statement, before any drift
    // check polls.
    std::ofstream(node_.SitePath(5), std::ios::app) << "# edited by hand\n";
  }
  const std::string changed = "siteagent_site_files_drifted{kind=\"changed\"}";
  ASSERT_TRUE(WaitFor([&] { return Metric(metrics_port, changed) == 1; }, 10s)) << node_.AgentLog();
  nlohmann::json doc = Status(socket);
  EXPECT_EQ(SiteOf(doc, 5)["drift"]["kind"], "changed") << doc;
  // Two more checks after the drift was found must add no log line: the warning is written when
  // the drift appears, not on every check.
  ASSERT_TRUE(WaitDriftChecks(socket, 2));
  EXPECT_EQ(Count(node_.AgentLog(), "drifted (changed)"), 1u) << "one WARN line, not one a check";
  // `doc` holds the confirmed hash; the file still differs from it, so nothing restored the edit.
  EXPECT_NE(FileSha(node_.SitePath(5)), SiteOf(doc, 5)["sha256"]) << "the edit is left as it is";

  // The next record of the site rewrites it; the drift clears.
  node_.StopMgt();
  // The new server takes the same port as before; the agent reconnects, gets the record again and
  // rewrites the file. The 20s wait leaves room for the reconnect.
  node_.StartMgt({Event("website", site)}, mgt);
  ASSERT_TRUE(WaitFor([&] { return Metric(metrics_port, changed) == 0; }, 20s)) << node_.AgentLog();
  EXPECT_TRUE(SiteOf(Status(socket), 5)["drift"].is_null());
}

// A change whose nginx -t is held: its file is written and not yet
// confirmed while drift checks come and go.
TEST_F(E2EStatus, FileWrittenButNotYetConfirmedIsNotDrift) {
  // A wrapper placed first on PATH stands in for nginx. When called with -t while site 5's file
  // names held.test, it creates the `held` file. It then waits until `release` exists, at most 600
  // × 0.05s = 30s, and then runs the real nginx with the same arguments.
  const std::string release = node_.work() + "/release";
  const std::string held = node_.work() + "/held";
  const std::string bin = node_.work() + "/hold-bin";
  std::filesystem::create_directories(bin);
  testing::WriteFile(bin + "/nginx", fmt::format("#!/bin/sh\n"
                                                 "if [ \"$1\" = -t ] && grep -q held.test {0} 2>/dev/null; then\n"
                                                 "  : >{1}\n"
                                                 "  i=0\n"
                                                 "  while [ ! -e {2} ] && [ $i -lt 600 ]; do\n"
                                                 "    sleep 0.05\n"
                                                 "    i=$((i + 1))\n"
                                                 "  done\n"
                                                 "fi\n"
                                                 "exec /etc/nginx/bin/nginx \"$@\"\n",
                                                 node_.SitePath(5), held, release));
  ::chmod((bin + "/nginx").c_str(), 0755);

  const int backend = node_.StartBackend("one");
  const std::string port = std::to_string(FreePort());
  const int metrics_port = FreePort();
  const int mgt = node_.StartMgt({
      Event("website", Website(5, {"five.test"}, {port}, backend)),
      {{"wait_answers", 1}},
      Event("website", Website(5, {"five.test", "held.test"}, {port}, backend)),
  });
  const std::string socket = node_.work() + "/status.sock";
  Node::AgentOptions options = Node::WithConfig(fmt::format("metrics_addr: 127.0.0.1:{}\n", metrics_port));
  options.env = {"SITEAGENT_TEST_DRIFT_EVERY_S=1"};
  options.path_first = bin;
  node_.StartAgent(mgt, options);
  ASSERT_EQ(node_.WaitAnswers(1).size(), 1u);
  // The `held` file shows that nginx -t of the second record has started and is being held.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }, 20s)) << "no nginx -t was held";

  // The new text is on disk, the confirmed one in /status: checks that
  // came now would call it changed.
  const std::string confirmed = SiteOf(Status(socket), 5)["sha256"];
  // The file on disk already holds the new text, which differs from the hash /status still gives
  // as confirmed.
  EXPECT_NE(FileSha(node_.SitePath(5)), confirmed);
  const std::string changed = "siteagent_site_files_drifted{kind=\"changed\"}";
  // For 3s, about three checks, the changed gauge must stay 0; WaitFor returns false only if it
  // never moved.
  EXPECT_FALSE(WaitFor([&] { return Metric(metrics_port, changed) != 0; }, 3s)) << "drift while the change is tested";

  // Releasing the wrapper lets nginx -t pass; the second answer must report no error.
  testing::WriteFile(release, "");
  auto answers = node_.WaitAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["err"], false) << answers[1];
  // Once two checks have run after confirmation, /status holds the new hash, and no drift was
  // counted or logged at any point.
  ASSERT_TRUE(WaitDriftChecks(socket, 2));
  const nlohmann::json doc = Status(socket);
  EXPECT_EQ(SiteOf(doc, 5)["sha256"], FileSha(node_.SitePath(5)));
  EXPECT_EQ(doc["drift"]["changed"], 0) << doc;
  EXPECT_EQ(Metric(metrics_port, changed), 0);
  EXPECT_EQ(Count(node_.AgentLog(), "drifted"), 0u) << node_.AgentLog();
}

}  // namespace
}  // namespace siteagent::e2e
