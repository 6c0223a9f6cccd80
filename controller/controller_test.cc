#include "controller/controller.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "model/website_config.h"
#include "pkg/ngcmd/process.h"
#include "tests/support/census.h"
#include "tests/support/fake_nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/net.h"
#include "tests/support/recording_sink.h"
#include "tests/support/website_server.h"

namespace siteagent::controller {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::FreePort;
using testing::WebsiteServer;
using Event = ::website::Event;
using Response = ::website::Response;

constexpr auto kBound = std::chrono::seconds(20);  // upper bound of every wait

// A website record on port 80 with one server name.
std::string SiteJson(int id, const std::string& name) {
  return fmt::format(R"({{"id":{},"server_names":["{}"],"ports":["80"],"upstreams":["http://127.0.0.1:8080"]}})", id,
                     name);
}

// Writes an executable shell script (a stand-in for nginx).
void WriteScript(const std::string& path, const std::string& text) {
  testing::WriteFile(path, text);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Waits (up to kBound) until `path` exists.
bool WaitForFile(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    if (testing::ModeOf(path) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A stream handler that sends `events`, reads up to `n` answers (fewer when
// the agent ends the stream), hands them to `answers` and ends the stream
// with `status`.
WebsiteServer::Handler Script(std::vector<Event> events, size_t n, std::promise<std::vector<Response>>* answers,
                              grpc::Status status = grpc::Status::OK) {
  return [=](grpc::ServerContext*, WebsiteServer::Stream* stream) {
    for (const Event& e : events) stream->Write(e);
    std::vector<Response> got;
    Response r;
    while (got.size() < n && stream->Read(&r)) got.push_back(r);
    answers->set_value(got);
    return status;
  };
}

MATCHER_P3(IsResponse, type, err, msg, "") {
  return arg.type() == type && arg.err() == err && arg.msg() == msg;
}
MATCHER_P3(IsResponseWithText, type, err, text, "") {
  return arg.type() == type && arg.err() == err && arg.msg().find(text) != std::string::npos;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(site_dir_.c_str(), 0755), 0); }

  // Runs one connection; its result and log.
  errors::Error RunHandle(const std::string& addr, std::string* log, utils::CancelToken* shutdown = nullptr,
                          SiteStore* store = nullptr) {
    CaptureStderr();
    errors::Error err = Handle(addr, store != nullptr ? store : &store_, shutdown);
    *log = GetCapturedStderr();
    return err;
  }
  errors::Error RunHandle(const ChannelOptions& channel, std::string* log) {
    CaptureStderr();
    errors::Error err = Handle(channel, &store_, nullptr);
    *log = GetCapturedStderr();
    return err;
  }

  testing::TempDir dir_;
  const std::string site_dir_ = dir_ / "sites-enabled";
  testing::FakeNginx nginx_;  // never the host's nginx
  SiteStore store_{site_dir_, nginx_.options()};
};

TEST_F(ControllerTest, PingIsAnsweredAndOtherTypesAreIgnored) {
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(Script({WebsiteServer::MakeEvent("Ping", ""), WebsiteServer::MakeEvent("WEBSITE", "{"),
                               WebsiteServer::MakeEvent("", "x"), WebsiteServer::MakeEvent("ping", "ignored")},
                              1, &answers));
  ASSERT_TRUE(server.ok());
  std::string log;
  errors::Error err = RunHandle(server.address(), &log);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(answers.get_future().get(), ::testing::ElementsAre(IsResponse("pong", false, "")));
  EXPECT_THAT(log, HasSubstr("[controller] [INFO] Connect mgt-webserver at " + server.address() + "\n"));
  EXPECT_THAT(log, HasSubstr("[controller] [DEBUG] Got message Type Ping, Msg: \n"));
  EXPECT_THAT(log, HasSubstr("[controller] [DEBUG] Got message Type WEBSITE, Msg: {\n"));
  EXPECT_THAT(log, HasSubstr("[controller] [DEBUG] Got message Type ping, Msg: ignored\n"));
  EXPECT_THAT(log, HasSubstr("[controller] [INFO] Recv EOF from webserver\n"));
  EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
  EXPECT_THAT(log, Not(HasSubstr("Update website")));
}

// The stream ends as the server ends it.
TEST_F(ControllerTest, ServerEndsTheStream) {
  struct Case {
    grpc::Status status;
    std::string want_err;  // empty: no error
    std::string want_log;
  } cases[] = {
      {grpc::Status::OK, "", "[controller] [INFO] Recv EOF from webserver\n"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "server restarting"),
       "rpc error: code = Unavailable desc = server restarting",
       "[controller] [ERROR] Handle failed: rpc error: code = Unavailable desc = server restarting\n"},
      {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), "rpc error: code = Unimplemented desc = ",
       "[controller] [ERROR] Handle failed: rpc error: code = Unimplemented desc = \n"},
  };
  for (const Case& c : cases) {
    std::promise<std::vector<Response>> answers;
    WebsiteServer server(Script({WebsiteServer::MakeEvent("ping", "")}, 1, &answers, c.status));
    ASSERT_TRUE(server.ok());
    std::string log;
    errors::Error err = RunHandle(server.address(), &log);
    EXPECT_EQ(err.message(), c.want_err);
    EXPECT_THAT(log, HasSubstr(c.want_log));
    EXPECT_EQ(answers.get_future().get().size(), 1u);
  }
}

TEST_F(ControllerTest, ConnectionFailures) {
  struct Case {
    std::string addr;
    std::string want_line;  // the ERROR line up to the error text
    std::string want_err;   // how the error starts
  } cases[] = {
      {"", "[controller] [ERROR] Fail to dial: ", ""},
      {"127.0.0.1:" + std::to_string(FreePort()), "[controller] [ERROR] Subscribe failed: ",
       "rpc error: code = Unavailable desc = "},
      // Without a port the address would silently mean port 443.
      {"127.0.0.1", "[controller] [ERROR] Fail to dial: ", "missing port in address \"127.0.0.1\""},
      {"localhost", "[controller] [ERROR] Fail to dial: ", "missing port in address \"localhost\""},
  };
  for (const Case& c : cases) {
    std::string log;
    errors::Error err = RunHandle(c.addr, &log);
    ASSERT_TRUE(err.failed()) << c.addr;
    EXPECT_THAT(err.message(), ::testing::StartsWith(c.want_err));
    EXPECT_THAT(log, HasSubstr("[controller] [INFO] Connect mgt-webserver at " + c.addr + "\n"));
    EXPECT_THAT(log, HasSubstr(c.want_line + err.message() + "\n")) << log;
  }
}

// TLS settings whose files cannot be read fail the dial even where a
// plaintext server would answer: no fallback to plaintext.
TEST_F(ControllerTest, UnusableTlsFilesFailTheDial) {
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(Script({WebsiteServer::MakeEvent("ping", "")}, 1, &answers));
  ASSERT_TRUE(server.ok());
  ChannelOptions channel;
  channel.address = server.address();
  channel.tls_ca = dir_ / "missing-ca.pem";
  channel.tls_owner = ::geteuid();
  channel.tls_trusted = dir_.path();
  std::string log;
  errors::Error err = RunHandle(channel, &log);
  EXPECT_EQ(err.message(), "mgt_tls_ca: open " + channel.tls_ca + ": no such file or directory");
  EXPECT_THAT(log, HasSubstr("[controller] [ERROR] Fail to dial: " + err.message() + "\n"));
}

// A message over the receive limit ends the stream with ResourceExhausted and
// a hint that names the setting; a raised limit takes it.
TEST_F(ControllerTest, ReceiveLimit) {
  const std::string big(5 * 1024 * 1024, 'a');  // over 4 MiB, under 8 MiB
  const std::string hint =
      "[controller] [ERROR] Stream ended with ResourceExhausted: a message over the receive limit of 4 MiB (such "
      "as a large fullWebsite) ends the stream; raise mgt_max_message_mib (up to 256)\n";
  struct Case {
    int mib;
    size_t want_answers;
  } cases[] = {{4, 0}, {8, 1}};
  for (const Case& c : cases) {
    std::promise<std::vector<Response>> answers;
    WebsiteServer server(
        Script({WebsiteServer::MakeEvent("large", big), WebsiteServer::MakeEvent("ping", "")}, 1, &answers));
    ASSERT_TRUE(server.ok());
    ChannelOptions channel;
    channel.address = server.address();
    channel.max_message_mib = c.mib;
    std::string log;
    errors::Error err = RunHandle(channel, &log);
    EXPECT_EQ(answers.get_future().get().size(), c.want_answers) << c.mib;
    if (c.want_answers == 0) {
      EXPECT_THAT(err.message(), ::testing::StartsWith("rpc error: code = ResourceExhausted desc = "));
      EXPECT_THAT(log, HasSubstr("[controller] [ERROR] Handle failed: " + err.message() + "\n"));
      EXPECT_THAT(log, HasSubstr(hint));
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_THAT(log, Not(HasSubstr("ResourceExhausted")));
    }
  }
}

// Shutdown while the stream waits for events ends it at once, with no error.
TEST_F(ControllerTest, ShutdownWhileIdle) {
  std::promise<void> opened;
  WebsiteServer server([&](grpc::ServerContext*, WebsiteServer::Stream* stream) {
    opened.set_value();
    return WebsiteServer::DrainUntilAgentLeaves(stream);
  });
  ASSERT_TRUE(server.ok());
  utils::CancelToken shutdown;
  std::string log;
  auto handle = std::async(std::launch::async, [&] { return RunHandle(server.address(), &log, &shutdown); });
  ASSERT_EQ(opened.get_future().wait_for(kBound), std::future_status::ready);
  shutdown.Cancel();
  ASSERT_EQ(handle.wait_for(kBound), std::future_status::ready);
  errors::Error err = handle.get();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));

  // A token cancelled before the connection ends it before it serves anything.
  std::string log2;
  EXPECT_TRUE(RunHandle(server.address(), &log2, &shutdown).ok());
}

// A server that takes the TCP connection but never speaks: shutdown ends the
// connection attempt at once.
TEST_F(ControllerTest, ShutdownWhileConnecting) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  utils::CancelToken shutdown;
  std::string log;
  auto handle = std::async(std::launch::async, [&] { return RunHandle(addr, &log, &shutdown); });
  EXPECT_EQ(handle.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  shutdown.Cancel();
  ASSERT_EQ(handle.wait_for(kBound), std::future_status::ready);
  errors::Error err = handle.get();
  ::close(fd);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
}

// These need the site file store, the renderer and the nginx runner.

// Received text is logged with its control characters escaped: a payload
// cannot make a log line of its own.
TEST_F(ControllerTest, PayloadsCannotForgeLogLines) {
  const std::string forged = "2026/12/17 16:00:00 [main] [FATAL] forged-by-payload";
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(Script({WebsiteServer::MakeEvent("ping", "\n" + forged),
                               WebsiteServer::MakeEvent("ping\r" + forged, "x"),
                               WebsiteServer::MakeEvent("website", "{\"id\": 1,\r\n \"x\": \"\x1b[2J\"\n" + forged)},
                              1, &answers));
  ASSERT_TRUE(server.ok());
  std::string log;
  RunHandle(server.address(), &log).IgnoreError();
  EXPECT_THAT(log, HasSubstr("[controller] [DEBUG] Got message Type ping, Msg: \\n" + forged + "\n"));
  EXPECT_THAT(log, HasSubstr("[controller] [DEBUG] Got message Type ping\\r" + forged + ", Msg: x\n"));
  EXPECT_THAT(log, HasSubstr("[controller] [INFO] Update website with config: {\"id\": 1,\\r\\n \"x\": "
                             "\"\\x1b[2J\"\\n" + forged + "\n"));
  size_t start = 0;
  while (start < log.size()) {
    EXPECT_FALSE(std::string_view(log).substr(start).starts_with(forged));
    const size_t nl = log.find_first_of("\r\n", start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(ControllerTest, InvalidWebsitePayloadEndsTheStreamUnanswered) {
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(
      Script({WebsiteServer::MakeEvent("website", "{"), WebsiteServer::MakeEvent("ping", "")}, 2, &answers));
  ASSERT_TRUE(server.ok());
  std::string log;
  errors::Error err = RunHandle(server.address(), &log);
  model::WebsiteConfig unused;
  errors::Error want = model::DecodeWebsiteConfig("{", &unused);
  ASSERT_TRUE(want.failed());
  EXPECT_EQ(err.message(), want.message());
  EXPECT_TRUE(answers.get_future().get().empty());
  EXPECT_THAT(log, HasSubstr("[controller] [INFO] Update website with config: {\n"));
  EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
  EXPECT_THAT(log, Not(HasSubstr("Recv EOF")));
}

// A null payload decodes to an empty record, which takes the road of any
// other record (nginx refuses its site file here) and is answered; the
// stream goes on.
TEST_F(ControllerTest, NullWebsitePayloadIsAnsweredAndTheStreamGoesOn) {
  nginx_.RefuseWhileSiteHas(site_dir_, "upstream backend_0");
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(
      Script({WebsiteServer::MakeEvent("website", "null"), WebsiteServer::MakeEvent("ping", "")}, 2, &answers));
  ASSERT_TRUE(server.ok());
  std::string log;
  EXPECT_TRUE(RunHandle(server.address(), &log).ok()) << log;
  std::vector<Response> got = answers.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], IsResponseWithText("website", true, "unknown directive \"upstream backend_0\""));
  EXPECT_THAT(got[1], IsResponse("pong", false, ""));
  EXPECT_EQ(testing::ModeOf(site_dir_ + "/IF_backend_0"), 0u) << "refused site left behind";
}

// A fullWebsite or deleteWebsite payload that does not decode is answered
// with the decoder's error and changes nothing; "null" is an empty list.
TEST_F(ControllerTest, ListPayloadsAreDecodedBeforeTheStoreIsTouched) {
  std::filesystem::create_directories(site_dir_);
  testing::WriteFile(site_dir_ + "/IF_backend_1", "1");
  struct Case {
    std::string type, msg;
  } const cases[] = {{"fullWebsite", "{"},     {"fullWebsite", R"([{"id":"7"}])"}, {"fullWebsite", R"({"id":7})"},
                     {"deleteWebsite", "[-1]"}, {"deleteWebsite", "[1.5]"},         {"deleteWebsite", R"(["1"])"},
                     {"deleteWebsite", "{}"},   {"deleteWebsite", "[1, -3]"}};
  std::vector<Event> events;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    events.push_back(WebsiteServer::MakeEvent(c.type, c.msg));
    errors::Error err;
    if (c.type == "fullWebsite") {
      std::vector<model::WebsiteConfig> unused;
      err = model::DecodeWebsiteConfigList(c.msg, &unused);
    } else {
      std::vector<uint64_t> unused;
      err = model::DecodeIdList(c.msg, &unused);
    }
    ASSERT_TRUE(err.failed()) << c.msg;
    want.push_back(err.message());
  }
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(Script(events, events.size(), &answers));
  ASSERT_TRUE(server.ok());
  std::string log;
  EXPECT_TRUE(RunHandle(server.address(), &log).ok()) << log;
  std::vector<Response> got = answers.get_future().get();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_THAT(got[i], IsResponse(cases[i].type, true, want[i])) << cases[i].msg;
  }
  EXPECT_EQ(testing::ReadFile(site_dir_ + "/IF_backend_1"), "1");
  EXPECT_THAT(nginx_.Calls(), ::testing::IsEmpty());
}

TEST_F(ControllerTest, WebsiteEventsAreAppliedAndAnswered) {
  // nginx refuses the configuration while site 2 is in it.
  nginx_.RefuseWhileSiteHas(site_dir_, "b.example");
  const std::string site1 =
      R"({"id":1,"server_names":["a.example"],"ports":["80"],"upstreams":["http://127.0.0.1:8080"]})";
  const std::string site2 =
      R"({"id":2,"server_names":["b.example"],"ports":["80"],"upstreams":["http://127.0.0.1:8081"]})";
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(Script({WebsiteServer::MakeEvent("website", site1), WebsiteServer::MakeEvent("website", site2),
                               WebsiteServer::MakeEvent("fullWebsite", "{"),
                               WebsiteServer::MakeEvent("deleteWebsite", "[1]")},
                              4, &answers));
  ASSERT_TRUE(server.ok());
  std::string log;
  errors::Error err = RunHandle(server.address(), &log);
  EXPECT_TRUE(err.ok()) << err.message();
  std::vector<Response> got = answers.get_future().get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[0], IsResponse("website", false, ""));
  EXPECT_THAT(got[1], IsResponseWithText("website", true, "unknown directive \"b.example\""));
  EXPECT_THAT(got[2], IsResponseWithText("fullWebsite", true, ""));
  EXPECT_FALSE(got[2].msg().empty());
  EXPECT_THAT(got[3], IsResponse("deleteWebsite", false, ""));
  EXPECT_EQ(testing::ModeOf(site_dir_ + "/IF_backend_2"), 0u) << "refused site left behind";
  EXPECT_THAT(log, HasSubstr("[controller] [INFO] Update website with config: " + site1 + "\n"));
  // Failed operations are logged with the plain error call.
  EXPECT_THAT(log, HasSubstr("[controller] [ERROR] [" + got[1].msg() + "]\n"));
  EXPECT_THAT(log, HasSubstr("[controller] [ERROR] [" + got[2].msg() + "]\n"));
  EXPECT_THAT(log, HasSubstr("[controller] [INFO] Recv EOF from webserver\n"));
}

// Every event is reported once with its own result, the stream's opening
// and end, and the site count after each event.
TEST_F(ControllerTest, EventsAndStreamAreReportedToMetrics) {
  nginx_.RefuseWhileSiteHas(site_dir_, "b.example");
  const std::string site1 =
      R"({"id":1,"server_names":["a.example"],"ports":["80"],"upstreams":["http://127.0.0.1:8080"]})";
  const std::string site2 =
      R"({"id":2,"server_names":["b.example"],"ports":["80"],"upstreams":["http://127.0.0.1:8081"]})";
  struct Case {
    std::vector<Event> events;
    size_t answers;
    std::vector<std::string> want;
  } cases[] = {
      {{WebsiteServer::MakeEvent("ping", ""), WebsiteServer::MakeEvent("website", site1),
        WebsiteServer::MakeEvent("website", site2), WebsiteServer::MakeEvent("Other", "x"),
        WebsiteServer::MakeEvent("fullWebsite", "[" + site1 + "]"), WebsiteServer::MakeEvent("deleteWebsite", "[1]")},
       5,
       {"stream open", "sites 0", "event ping ok", "sites 0", "event website ok", "sites 1", "event website error",
        "sites 1", "event other ok", "sites 1", "event fullWebsite ok", "sites 1", "event deleteWebsite ok", "sites 0",
        "stream end eof"}},
      // A payload that does not decode ends the stream: an error event.
      {{WebsiteServer::MakeEvent("website", "{")}, 1, {"stream open", "sites 0", "event website error", "sites 0",
                                                        "stream end error"}},
  };
  for (const Case& c : cases) {
    testing::RecordingSink sink;
    std::promise<std::vector<Response>> answers;
    WebsiteServer server(Script(c.events, c.answers, &answers));
    ASSERT_TRUE(server.ok());
    std::string log;
    RunHandle(server.address(), &log).IgnoreError();
    answers.get_future().get();
    std::vector<std::string> got;
    for (const auto& line : sink.lines()) {
      if (!line.starts_with("nginx ") && !line.starts_with("queued ")) got.push_back(line);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Shutdown while an event is applied: the event finishes and is answered,
// then the stream ends.
TEST_F(ControllerTest, ShutdownWhileApplyingFinishesTheEvent) {
  const std::string started = dir_ / "started";
  const std::string go = dir_ / "go";
  // An nginx that says it started and waits for the test to let it go.
  const std::string slow_nginx = dir_ / "slow-nginx";
  WriteScript(slow_nginx, "#!/bin/sh\ntouch '" + started + "'\ni=0\nwhile [ ! -e '" + go +
                              "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                              "[ \"$1\" = -t ] && echo 'syntax is ok' && echo 'test is successful'\nexit 0\n");
  ngcmd::Options slow;
  slow.program = slow_nginx;
  SiteStore store(site_dir_, slow);
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(Script({WebsiteServer::MakeEvent("website", SiteJson(7, "c.example"))}, 2, &answers));
  ASSERT_TRUE(server.ok());
  utils::CancelToken shutdown;
  std::string log;
  auto handle =
      std::async(std::launch::async, [&] { return RunHandle(server.address(), &log, &shutdown, &store); });
  struct Release {  // lets Handle end on every way out of the test
    ~Release() {
      testing::WriteFile(go, "");
      shutdown->Cancel();
    }
    std::string go;
    utils::CancelToken* shutdown;
  } release{go, &shutdown};
  ASSERT_TRUE(WaitForFile(started));
  shutdown.Cancel();
  EXPECT_EQ(handle.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  testing::WriteFile(go, "");
  ASSERT_EQ(handle.wait_for(kBound), std::future_status::ready);
  errors::Error err = handle.get();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(answers.get_future().get(), ::testing::ElementsAre(IsResponse("website", false, "")));
  EXPECT_NE(testing::ModeOf(site_dir_ + "/IF_backend_7"), 0u);
}

// An nginx whose n-th run waits while the file hold.<n> exists (it touches
// started.<n> first); its test refuses every site file with the text
// "refused.example".
class GatedNginx {
 public:
  explicit GatedNginx(const std::string& dir, const std::string& site_dir) : dir_(dir) {
    WriteScript(path(), "#!/bin/sh\nd='" + dir + "'\necho \"$*\" >> \"$d/calls\"\nn=$(wc -l < \"$d/calls\")\n"
                        "touch \"$d/started.$n\"\ni=0\n"
                        "while [ -e \"$d/hold.$n\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                        "if [ \"$1\" = -t ]; then\n"
                        "  if grep -qs refused.example '" + site_dir + "'/IF_backend_*; then\n"
                        "    echo 'nginx: [emerg] unknown directive \"refused.example\"'; exit 1\n  fi\n"
                        "  echo 'syntax is ok'; echo 'test is successful'\nfi\nexit 0\n");
  }
  std::string path() const { return dir_ + "/nginx"; }
  ngcmd::Options options() const {
    ngcmd::Options o;
    o.program = path();
    return o;
  }
  void Hold(int run) const { testing::WriteFile(dir_ + "/hold." + std::to_string(run), ""); }
  void Release(int run) const { ::unlink((dir_ + "/hold." + std::to_string(run)).c_str()); }
  bool WaitStarted(int run) const { return WaitForFile(dir_ + "/started." + std::to_string(run)); }
  size_t Runs() const {
    std::string calls = testing::ReadFile(dir_ + "/calls");
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n'));
  }

 private:
  std::string dir_;
};

// A handler that sends `events`, says so, reads up to `n` answers and ends
// the stream.
WebsiteServer::Handler SendAll(std::vector<Event> events, size_t n, std::promise<void>* written,
                               std::promise<std::vector<Response>>* answers) {
  return [=](grpc::ServerContext*, WebsiteServer::Stream* stream) {
    for (const Event& e : events) stream->Write(e);
    written->set_value();
    std::vector<Response> got;
    Response r;
    while (got.size() < n && stream->Read(&r)) got.push_back(r);
    answers->set_value(got);
    return grpc::Status::OK;
  };
}

// Website events that arrive while another event is applied are applied as
// one batch and answered one by one, in order, each with its own result;
// any other event ends the run and is answered in its place.
TEST_F(ControllerTest, WebsiteEventsThatArrivedTogetherAreOneBatch) {
  testing::RecordingSink sink;
  const std::string ng = dir_ / "ng";
  ASSERT_EQ(::mkdir(ng.c_str(), 0755), 0);
  GatedNginx nginx(ng, site_dir_);
  SiteStore store(site_dir_, nginx.options());
  nginx.Hold(1);  // the deletion's test waits until every event was sent
  std::promise<void> written;
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(SendAll({WebsiteServer::MakeEvent("deleteWebsite", "[99]"),
                                WebsiteServer::MakeEvent("website", SiteJson(1, "a.example")),
                                WebsiteServer::MakeEvent("website", SiteJson(2, "refused.example")),
                                WebsiteServer::MakeEvent("website", SiteJson(3, "c.example")),
                                WebsiteServer::MakeEvent("website", SiteJson(2, "refused.example")),
                                WebsiteServer::MakeEvent("website", SiteJson(1, "a2.example")),
                                WebsiteServer::MakeEvent("ping", ""),
                                WebsiteServer::MakeEvent("website", SiteJson(4, "d.example")),
                                WebsiteServer::MakeEvent("website", SiteJson(5, "e.example")),
                                WebsiteServer::MakeEvent("website", "{"),
                                WebsiteServer::MakeEvent("website", SiteJson(6, "f.example"))},
                               20, &written, &answers));
  ASSERT_TRUE(server.ok());
  std::string log;
  auto handle = std::async(std::launch::async, [&] { return RunHandle(server.address(), &log, nullptr, &store); });
  ASSERT_EQ(written.get_future().wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(nginx.WaitStarted(1));
  // The reading thread queues what was sent while the deletion is held.
  ASSERT_TRUE(sink.WaitFor("queued 10", kBound));
  nginx.Release(1);
  ASSERT_EQ(handle.wait_for(kBound), std::future_status::ready);
  model::WebsiteConfig unused;
  EXPECT_EQ(handle.get().message(), model::DecodeWebsiteConfig("{", &unused).message());

  const std::string refused = "nginx: [emerg] unknown directive \"refused.example\"";
  EXPECT_THAT(answers.get_future().get(),
              ::testing::ElementsAre(IsResponse("deleteWebsite", false, ""), IsResponse("website", false, ""),
                                     IsResponseWithText("website", true, refused), IsResponse("website", false, ""),
                                     IsResponseWithText("website", true, refused), IsResponse("website", false, ""),
                                     IsResponse("pong", false, ""), IsResponse("website", false, ""),
                                     IsResponse("website", false, "")));
  EXPECT_EQ(testing::ReadFile(site_dir_ + "/IF_backend_1").find("a2.example") != std::string::npos, true);
  EXPECT_EQ(testing::ModeOf(site_dir_ + "/IF_backend_2"), 0u);
  EXPECT_NE(testing::ModeOf(site_dir_ + "/IF_backend_3"), 0u);
  EXPECT_NE(testing::ModeOf(site_dir_ + "/IF_backend_5"), 0u);
  EXPECT_EQ(testing::ModeOf(site_dir_ + "/IF_backend_6"), 0u);
  EXPECT_THAT(log, HasSubstr("Apply 5 website events as one batch"));
  EXPECT_THAT(log, HasSubstr("Apply 2 website events as one batch"));
}

// Shutdown while a batch is applied: the whole run finishes and is
// answered, then the stream ends.
TEST_F(ControllerTest, ShutdownWhileApplyingABatchFinishesTheRun) {
  testing::RecordingSink sink;
  const std::string ng = dir_ / "ng";
  ASSERT_EQ(::mkdir(ng.c_str(), 0755), 0);
  GatedNginx nginx(ng, site_dir_);
  SiteStore store(site_dir_, nginx.options());
  nginx.Hold(1);
  nginx.Hold(3);  // the batch's test
  std::promise<void> written;
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(SendAll({WebsiteServer::MakeEvent("deleteWebsite", "[99]"),
                                WebsiteServer::MakeEvent("website", SiteJson(1, "a.example")),
                                WebsiteServer::MakeEvent("website", SiteJson(2, "b.example")),
                                WebsiteServer::MakeEvent("website", SiteJson(3, "c.example")),
                                WebsiteServer::MakeEvent("ping", "")},
                               20, &written, &answers));
  ASSERT_TRUE(server.ok());
  utils::CancelToken shutdown;
  std::string log;
  auto handle =
      std::async(std::launch::async, [&] { return RunHandle(server.address(), &log, &shutdown, &store); });
  struct Release {  // lets Handle end on every way out of the test
    ~Release() {
      nginx->Release(1);
      nginx->Release(3);
      shutdown->Cancel();
    }
    GatedNginx* nginx;
    utils::CancelToken* shutdown;
  } release{&nginx, &shutdown};
  ASSERT_EQ(written.get_future().wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(nginx.WaitStarted(1));
  // The reading thread queues what was sent while the deletion is held.
  ASSERT_TRUE(sink.WaitFor("queued 4", kBound));
  nginx.Release(1);
  ASSERT_TRUE(nginx.WaitStarted(3));
  shutdown.Cancel();
  nginx.Release(3);
  ASSERT_EQ(handle.wait_for(kBound), std::future_status::ready);
  errors::Error err = handle.get();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(answers.get_future().get(),
              ::testing::ElementsAre(IsResponse("deleteWebsite", false, ""), IsResponse("website", false, ""),
                                     IsResponse("website", false, ""), IsResponse("website", false, "")));
  EXPECT_THAT(log, HasSubstr("Close the stream for shutdown"));
  EXPECT_EQ(nginx.Runs(), 4u);
}

// Shutdown while nginx hangs: the stop deadline (started from the shutdown
// token, as the daemon does) cuts the run, the change is rolled back and
// answered with the reason, and the stream ends.
TEST_F(ControllerTest, ShutdownCutsAHungNginxAndRollsBack) {
  const std::string started = dir_ / "started";
  const std::string hung_nginx = dir_ / "hung-nginx";
  WriteScript(hung_nginx, "#!/bin/sh\ntouch '" + started + "'\nsleep 60\n");
  ngcmd::StopDeadline stop;
  ngcmd::Options options;
  options.program = hung_nginx;
  options.stop = &stop;
  SiteStore store(site_dir_, options);
  std::promise<std::vector<Response>> answers;
  WebsiteServer server(Script({WebsiteServer::MakeEvent("website", SiteJson(8, "d.example"))}, 2, &answers));
  ASSERT_TRUE(server.ok());
  utils::CancelToken shutdown;
  shutdown.Register([&stop] { stop.Start(std::chrono::milliseconds(300)); });
  std::string log;
  auto handle =
      std::async(std::launch::async, [&] { return RunHandle(server.address(), &log, &shutdown, &store); });
  ASSERT_TRUE(WaitForFile(started));
  const auto signalled = std::chrono::steady_clock::now();
  shutdown.Cancel();
  ASSERT_EQ(handle.wait_for(kBound), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
  EXPECT_TRUE(handle.get().ok());
  EXPECT_THAT(answers.get_future().get(),
              ::testing::ElementsAre(IsResponseWithText("website", true, "-t stopped after")));
  EXPECT_EQ(testing::ModeOf(site_dir_ + "/IF_backend_8"), 0u) << "the cut change is rolled back";
}

}  // namespace
}  // namespace siteagent::controller

namespace siteagent::controller {
namespace {

// Streams ended at random moments over gRPC, one rule per way of ending:
// - shutdown, or a payload that does not decode (this side ends it): every
//   answer sent before the end reaches the server;
// - the server ends it: the connection ends and the next one follows;
// - a frozen server (reads nothing more, never ends the call): dropped
//   within the close grace after a shutdown.
// Afterwards no reading thread and no descriptor is left.
TEST_F(ControllerTest, StreamsEndedAtRandomMoments) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  enum Case { kShutdown, kBadPayload, kServerEnds, kFrozen, kCases };
  struct Round {
    Case c = kShutdown;
    int before = 0;
    std::promise<int> received;  // answers the server read; -1 when it did not count them
  };
  std::mutex mu;
  std::shared_ptr<Round> current;
  // What the process holds before the server (gRPC's own pollers made once).
  { WebsiteServer warm_up([](grpc::ServerContext*, WebsiteServer::Stream*) { return grpc::Status::OK; }); }
  const size_t fds = testing::OpenDescriptors();
  auto server = std::make_unique<WebsiteServer>([&](grpc::ServerContext* ctx, WebsiteServer::Stream* stream) {
    std::shared_ptr<Round> r;
    {
      std::lock_guard lock(mu);
      r = current;
    }
    for (int i = 0; i < r->before; ++i) stream->Write(WebsiteServer::MakeEvent("ping", ""));
    if (r->c == kBadPayload) {
      stream->Write(WebsiteServer::MakeEvent("website", "{"));
      stream->Write(WebsiteServer::MakeEvent("ping", ""));
    }
    if (r->c == kServerEnds) {
      r->received.set_value(-1);
      return grpc::Status::OK;
    }
    if (r->c == kFrozen) {
      r->received.set_value(-1);
      for (auto until = std::chrono::steady_clock::now() + kBound;
           !ctx->IsCancelled() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return grpc::Status::OK;
    }
    int got = 0;
    Response answer;
    while (stream->Read(&answer)) ++got;
    r->received.set_value(got);
    return grpc::Status::OK;
  });
  ASSERT_TRUE(server->ok());

  for (int round = 0; round < 16; ++round) {
    auto r = std::make_shared<Round>();
    r->c = static_cast<Case>(rng() % kCases);
    r->before = static_cast<int>(rng() % 40);
    const auto delay = std::chrono::microseconds(rng() % 20000);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round << " case " << r->c);
    {
      std::lock_guard lock(mu);
      current = r;
    }
    std::future<int> received = r->received.get_future();
    testing::RecordingSink sink;
    utils::CancelToken shutdown;
    std::string log;
    auto handle = std::async(std::launch::async, [&] { return RunHandle(server->address(), &log, &shutdown); });
    std::this_thread::sleep_for(delay);
    const auto stop_at = std::chrono::steady_clock::now();
    if (r->c == kShutdown || r->c == kFrozen) shutdown.Cancel();
    ASSERT_EQ(handle.wait_for(kBound), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - stop_at;
    const errors::Error err = handle.get();
    if (sink.lines("stream open").empty()) {  // a shutdown before the call was open
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_EQ(received.wait_for(kBound), std::future_status::ready);
    const int got = received.get();
    const int served = static_cast<int>(sink.lines("event ping").size());
    switch (r->c) {
      case kShutdown:
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(got, served);
        break;
      case kBadPayload:
        EXPECT_TRUE(err.failed());
        EXPECT_EQ(got, r->before);
        break;
      case kServerEnds:
        EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
        break;
      case kFrozen:
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        break;
      case kCases:
        break;
    }
  }
  EXPECT_EQ(testing::ThreadsNamed("sa-stream-read"), 0u);
  server.reset();
  // gRPC closes a channel's socket in the background; a call cancelled while
  // its channel connects may leave gRPC a socket that no connection uses.
  EXPECT_LE(testing::OpenDescriptorsSettled(fds, kBound, /*except_dead_sockets=*/true), fds);
}

}  // namespace
}  // namespace siteagent::controller
