// mgtsim: a small management server for tests, demos and operators. It
// serves website.Website, sends the events of a JSON-lines script to every
// agent that subscribes and prints every answer as a JSON line on stdout.
//
//   mgtsim --listen 127.0.0.1:9002 --script FILE [--once]
//          [--tls-cert FILE --tls-key FILE [--client-ca FILE]]
//          [--permit-pings | --min-ping-interval-ms N]
//
// With --tls-cert and --tls-key (PEM) it serves TLS; --client-ca also makes
// it require a client certificate that chains to that CA (mutual TLS). It
// logs each agent's address and, with mutual TLS, its certificate's common
// name on stderr ("agent connected from ipv4:... (CN=...)").
//
// Like any gRPC server with default settings it answers keepalive pings that
// come more often than every 5 minutes on a quiet stream with GOAWAY
// too_many_pings; --permit-pings accepts them at any rate, and
// --min-ping-interval-ms N sends the GOAWAY only for pings less than N ms
// apart (the third such ping; a strict server's setting, scaled down).
//
// Script lines (blank lines and lines starting with '#' are skipped):
//   {"type":"website","msg":{...}}   an event; a JSON msg is sent compactly
//                                    serialised, a string msg as it is
//   {"sleep_ms":500}                 pause
//   {"wait_answers":N}               wait until N answers arrived on the stream
//   {"close":true}                   end the stream with status OK
//   {"abort":"text","code":14}       end the stream with that status (code
//                                    defaults to 10, Aborted)
// After the script the stream stays open until the agent goes or mgtsim gets
// SIGINT or SIGTERM, which end every stream with status OK and exit 0.
// --once exits after the first stream has ended.
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/website/website.grpc.pb.h"

namespace {

using ::website::Event;
using ::website::Response;

struct Step {
  enum class Kind { kEvent, kSleep, kWaitAnswers, kClose, kAbort } kind = Kind::kEvent;
  std::string type;  // event type
  std::string text;  // event msg or abort text
  int64_t n = 0;     // sleep_ms, wait_answers or abort code
};

// Reads the script; on a bad line prints why and gives nullopt.
std::optional<std::vector<Step>> LoadScript(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "mgtsim: cannot open script %s\n", path.c_str());
    return std::nullopt;
  }
  std::vector<Step> steps;
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
    Step s;
    if (!j.is_object()) {
      std::fprintf(stderr, "mgtsim: %s:%d: not a JSON object\n", path.c_str(), no);
      return std::nullopt;
    }
    if (j.contains("type") && j["type"].is_string()) {
      s.kind = Step::Kind::kEvent;
      s.type = j["type"].get<std::string>();
      if (j.contains("msg")) s.text = j["msg"].is_string() ? j["msg"].get<std::string>() : j["msg"].dump();
    } else if (j.contains("sleep_ms") && j["sleep_ms"].is_number_integer()) {
      s.kind = Step::Kind::kSleep;
      s.n = j["sleep_ms"].get<int64_t>();
    } else if (j.contains("wait_answers") && j["wait_answers"].is_number_integer()) {
      s.kind = Step::Kind::kWaitAnswers;
      s.n = j["wait_answers"].get<int64_t>();
    } else if (j.contains("close")) {
      s.kind = Step::Kind::kClose;
    } else if (j.contains("abort") && j["abort"].is_string()) {
      s.kind = Step::Kind::kAbort;
      s.text = j["abort"].get<std::string>();
      s.n = j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int64_t>() : static_cast<int64_t>(grpc::StatusCode::ABORTED);
    } else {
      std::fprintf(stderr, "mgtsim: %s:%d: unknown step %s\n", path.c_str(), no, line.c_str());
      return std::nullopt;
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// Everything below shares one lock and one condition variable.
std::mutex mu;
std::condition_variable cv;
bool stopping = false;      // SIGINT/SIGTERM, or --once after the first stream
int streams_ended = 0;      // streams whose script thread has finished
int live_threads = 0;       // script threads still running
int open_streams = 0;       // streams gRPC is not done with

// One agent's stream. The script runs on a thread of its own; answers are
// read by gRPC callbacks. The session lives until both its stream is done
// and its script thread has finished.
class Session : public grpc::ServerBidiReactor<Response, Event> {
 public:
  static Session* Start(const std::vector<Step>* script, std::string peer) {
    // peer: the agent's address and, with mutual TLS, its certificate's name.
    auto s = std::shared_ptr<Session>(new Session(script, std::move(peer)));
    s->self_ = s;
    s->StartRead(&s->answer_);
    {
      std::lock_guard lock(mu);
      ++live_threads;
      ++open_streams;
    }
    std::thread([s] { s->RunScript(); }).detach();
    return s.get();
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu);
    if (!ok) {
      gone_ = true;
      cv.notify_all();
      return;
    }
    nlohmann::ordered_json j = {{"type", answer_.type()}, {"err", answer_.err()}, {"msg", answer_.msg()}};
    std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ++answers_;
    cv.notify_all();
    StartRead(&answer_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu);
    writing_ = false;
    if (!ok) gone_ = true;
    cv.notify_all();
  }

  void OnCancel() override {
    std::lock_guard lock(mu);
    gone_ = true;
    cv.notify_all();
  }

  void OnDone() override {
    std::fprintf(stderr, "mgtsim: stream of %s ended\n", peer_.c_str());
    std::shared_ptr<Session> keep;
    std::lock_guard lock(mu);
    keep.swap(self_);  // the script thread may still hold the session
    --open_streams;
    cv.notify_all();
  }

 private:
  Session(const std::vector<Step>* script, std::string peer) : script_(script), peer_(std::move(peer)) {
    std::fprintf(stderr, "mgtsim: agent connected from %s\n", peer_.c_str());
  }

  void RunScript() {
    grpc::Status status = Play();
    Finish(status);
    std::lock_guard lock(mu);
    ++streams_ended;
    --live_threads;
    cv.notify_all();
  }

  // Plays the script, then holds the stream open; the status to end it with.
  grpc::Status Play() {
    std::unique_lock lock(mu);
    auto over = [this] { return gone_ || stopping; };
    for (const Step& s : *script_) {
      if (over()) return grpc::Status::OK;
      switch (s.kind) {
        case Step::Kind::kEvent:
          event_.set_type(s.type);
          event_.set_msg(s.text);
          writing_ = true;
          lock.unlock();
          StartWrite(&event_);
          lock.lock();
          cv.wait(lock, [this] { return !writing_; });
          break;
        case Step::Kind::kSleep:
          cv.wait_for(lock, std::chrono::milliseconds(s.n), over);
          break;
        case Step::Kind::kWaitAnswers:
          cv.wait(lock, [&] { return answers_ >= s.n || over(); });
          break;
        case Step::Kind::kClose:
          return grpc::Status::OK;
        case Step::Kind::kAbort:
          return grpc::Status(static_cast<grpc::StatusCode>(s.n), s.text);
      }
    }
    cv.wait(lock, over);
    return grpc::Status::OK;
  }

  const std::vector<Step>* const script_;
  const std::string peer_;
  std::shared_ptr<Session> self_;  // released when gRPC is done with the session
  Event event_;                    // the event being written
  Response answer_;                // the answer being read
  // Guarded by mu.
  bool writing_ = false;
  bool gone_ = false;
  int64_t answers_ = 0;
};

class Service final : public ::website::Website::CallbackService {
 public:
  explicit Service(const std::vector<Step>* script) : script_(script) {}
  using ::website::Website::CallbackService::Subscribe;
  grpc::ServerBidiReactor<Response, Event>* Subscribe(grpc::CallbackServerContext* ctx) override {
    std::string peer = ctx->peer();
    if (std::shared_ptr<const grpc::AuthContext> auth = ctx->auth_context(); auth != nullptr) {
      for (const grpc::string_ref& cn : auth->FindPropertyValues("x509_common_name")) {
        peer += " (CN=" + std::string(cn.data(), cn.size()) + ")";
      }
    }
    return Session::Start(script_, std::move(peer));
  }

 private:
  const std::vector<Step>* const script_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: mgtsim --listen HOST:PORT --script FILE [--once]\n"
               "              [--tls-cert FILE --tls-key FILE [--client-ca FILE]]\n"
               "              [--permit-pings | --min-ping-interval-ms N]\n");
  return 2;
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mgtsim: cannot read %s\n", path.c_str());
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Plaintext, or TLS from the PEM files; nullptr when a file cannot be read.
std::shared_ptr<grpc::ServerCredentials> Credentials(const std::string& cert_path, const std::string& key_path,
                                                     const std::string& client_ca_path) {
  if (cert_path.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!ReadWhole(cert_path, &pair.cert_chain) || !ReadWhole(key_path, &pair.private_key)) return nullptr;
  grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  if (!client_ca_path.empty()) {
    if (!ReadWhole(client_ca_path, &options.pem_root_certs)) return nullptr;
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  options.pem_key_cert_pairs.push_back(std::move(pair));
  return grpc::SslServerCredentials(options);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by the watcher thread only: blocked before
  // gRPC (credentials included) starts threads of its own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string listen, script_path, tls_cert, tls_key, client_ca;
  bool once = false, permit_pings = false;
  int min_ping_interval_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--script" && i + 1 < argc) {
      script_path = argv[++i];
    } else if (a == "--tls-cert" && i + 1 < argc) {
      tls_cert = argv[++i];
    } else if (a == "--tls-key" && i + 1 < argc) {
      tls_key = argv[++i];
    } else if (a == "--client-ca" && i + 1 < argc) {
      client_ca = argv[++i];
    } else if (a == "--permit-pings") {
      permit_pings = true;
    } else if (a == "--min-ping-interval-ms" && i + 1 < argc) {
      min_ping_interval_ms = std::atoi(argv[++i]);
      if (min_ping_interval_ms <= 0) return Usage();
    } else if (a == "--once") {
      once = true;
    } else {
      return Usage();
    }
  }
  if (listen.empty() || script_path.empty() || tls_cert.empty() != tls_key.empty() ||
      (!client_ca.empty() && tls_cert.empty())) {
    return Usage();
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = Credentials(tls_cert, tls_key, client_ca);
  if (credentials == nullptr) return 1;
  std::optional<std::vector<Step>> script = LoadScript(script_path);
  if (!script) return 2;

  Service service(&*script);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, credentials, &port);
  builder.RegisterService(&service);
  if (permit_pings) builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  if (min_ping_interval_ms > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, min_ping_interval_ms);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "mgtsim: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "mgtsim: listening on %s:%d%s\n", listen.substr(0, listen.rfind(':')).c_str(), port,
               tls_cert.empty() ? "" : (client_ca.empty() ? " (TLS)" : " (mutual TLS)"));

  bool done = false;
  std::thread watcher([&] {
    const timespec tick{0, 100'000'000};
    for (;;) {
      int sig = sigtimedwait(&signals, nullptr, &tick);
      std::lock_guard lock(mu);
      if (sig > 0) stopping = true;
      cv.notify_all();
      if (done || stopping) return;
    }
  });

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || (once && streams_ended > 0); });
    stopping = true;  // ends every other stream with status OK
    done = true;
    cv.notify_all();
  }
  watcher.join();
  {
    // Every stream ends with its status before the server goes: a shutdown
    // that finds a status still on its way closes the connection under it.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(2), [] { return open_streams == 0; });
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(2), [] { return live_threads == 0; });
  return 0;
}
