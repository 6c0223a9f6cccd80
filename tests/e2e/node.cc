/*
 * Runs a disposable nginx node for end-to-end tests inside a private mount namespace, where a
 * prepared node directory is bound over /etc/nginx. Each process is a Child whose output goes to
 * files in the work directory: nginx, Python backends, the mgtsim management simulator and
 * siteagentd. Node::Start has to succeed before anything else, because it lays out the directory,
 * creates the namespace and starts nginx. Tests then start backends and a scripted management
 * server, start the agent against that server, and observe results through mgtsim's stdout, the
 * site directory and nginx's error log. They poll with WaitFor because all of these change
 * asynchronously.
 */
#include "tests/e2e/node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "controller/render.h"
#include "model/website_config.h"
#include "utils/fd.h"

namespace siteagent::e2e {

namespace fs = std::filesystem;
using utils::UniqueFd;

// Checks `cond` before checking the deadline, so a zero timeout still tests it once. A check made
// just after the deadline can still succeed, so the wait may overrun by one sleep plus one call.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds every) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

HttpReply HttpGet(int port, const std::string& path, const std::string& host,
                  const std::vector<std::string>& extra_headers,
                  std::chrono::milliseconds timeout) {
  HttpReply reply;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return reply;
  timeval tv{};
  // Splits the milliseconds, so 1500 ms becomes tv_sec 1 and tv_usec 500000. The limit applies to
  // each send and recv call, not to the whole exchange.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return reply;

  std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n", path, host);
  for (const auto& h : extra_headers) request += h + "\r\n";
  // HTTP/1.0 with Connection: close makes the server close after replying, and that close is what
  // ends the receive loop below.
  request += "Connection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return reply;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the peer closed. An error, including a receive timeout, also stops reading
    // and keeps whatever arrived so far.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  const auto end_of_head = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end_of_head == std::string::npos) return reply;
  reply.head = raw.substr(0, end_of_head);
  reply.body = raw.substr(end_of_head + 4);
  // Reads the number after the status line's first space, so "HTTP/1.1 200 OK" gives 200. The
  // prefix check above guarantees that a space follows "HTTP/1.".
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  return reply;
}

// ---------------------------------------------------------------------------
// Child

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& out_path, const std::string& err_path, const std::string& cwd) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = ::fork();
  // The parent returns here. A failed fork leaves pid_ at -1, which running, Signal and Stop all
  // treat as having no child.
  if (pid_ != 0) return;  // parent (or fork failure: pid_ == -1)

  // The child dies with the test process, whatever happens to the test.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Clears any signal mask inherited from the test process so that the executed program can
  // receive SIGTERM and SIGKILL-preceding signals normally.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Exit code 126 reports a setup failure before exec, and 127 below reports that execve itself
  // failed.
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0 || err < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

Child::~Child() { Stop(); }

// Reaps without blocking and stores the status once collected. Later calls then return false
// without calling waitpid again. A waitpid error other than EINTR also reports not running.
bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return r == 0;
}

// Only a live, unreaped child is signalled, so after reaping a pid that may have been reused is
// never hit.
void Child::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls every 5 ms. The result is empty if the child still runs when the timeout ends.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  WaitFor([&] { return !running(); }, timeout, 5ms);
  return status_;
}

// Sends SIGTERM and waits `grace`. If the child is still alive it sends SIGKILL and waits up to 10
// s more.
void Child::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (running()) {
    Signal(SIGTERM);
    if (!Wait(grace)) {
      Signal(SIGKILL);
      Wait(10s);
    }
  }
}

// ---------------------------------------------------------------------------
// Node

namespace {

std::string Slurp(const std::string& path) { return testing::ReadFile(path); }

// Keeps only the last `max` characters, prefixed with "...", so diagnostics show the newest log
// lines.
std::string Tail(const std::string& text, size_t max = 4000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searches the caller's PATH first, then the fixed system directories, skipping empty entries. It
// returns an empty string if no executable candidate exists.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Every child except the agent gets this fixed PATH, independent of the test process's
// environment.
const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

// An environment override comes first. Otherwise it uses the directory of the running test binary,
// and a failed read of /proc/self/exe yields an empty path.
std::string Node::BuildDir() {
  if (const char* dir = std::getenv("SITEAGENT_BUILD_DIR"); dir && *dir) return dir;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string Node::SourceDir() {
  if (const char* dir = std::getenv("SITEAGENT_SOURCE_DIR"); dir && *dir) return dir;
  return SITEAGENT_SOURCE_ROOT;
}

// *skip stays true for missing prerequisites of the environment: not root, no nginx, module not
// built, or namespace or mount refused. It is false for a missing agent binary or a failed
// prepare, so NodeTest::SetUp fails on those instead of skipping.
bool Node::Start(std::string* why, bool* skip) {
  *skip = true;
  if (::geteuid() != 0) {
    *why = "needs root for a private mount namespace over /etc/nginx";
    return false;
  }
  if (!fs::is_directory("/etc/nginx")) {
    *why = "/etc/nginx does not exist (nginx is not installed)";
    return false;
  }
  const std::string build = BuildDir();
  if (!fs::exists(build + "/ngx_http_insp_test_module.so")) {
    *why = "the test node's nginx module is not built (needs nginx-dev: tools/install-deps)";
    return false;
  }
  *skip = false;
  for (const char* bin : {"siteagentd", "mgtsim"}) {
    if (!fs::exists(build + "/" + bin)) {
      *why = fmt::format("{}/{} is missing: build everything with tools/build", build, bin);
      return false;
    }
  }

  // Lay out the node directory.
  {
    // An optional nginx_conf_ is passed to node.sh as an extra argument after the build directory.
    std::vector<std::string> argv{"/bin/bash", SourceDir() + "/tests/e2e/node.sh", "prepare", dir(), build};
    if (!nginx_conf_.empty()) argv.push_back(nginx_conf_);
    Child prepare(argv,
                  {std::string("PATH=") + kSystemPath}, work() + "/prepare.log",
                  work() + "/prepare.log", work());
    auto st = prepare.Wait(30s);
    if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
      *why = "node.sh prepare failed: " + Slurp(work() + "/prepare.log");
      return false;
    }
  }

  // The private mount namespace: the node directory over /etc/nginx.
  if (::unshare(CLONE_NEWNS) != 0) {
    *why = fmt::format("unshare(CLONE_NEWNS) failed: {}", std::strerror(errno));
    *skip = true;
    return false;
  }
  // Making every mount under / private first keeps the bind over /etc/nginx from propagating to
  // the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(dir().c_str(), "/etc/nginx", nullptr, MS_BIND, nullptr) != 0) {
    *why = fmt::format("mount in the private namespace failed: {}", std::strerror(errno));
    *skip = true;
    return false;
  }
  // Recorded so the destructor detaches /etc/nginx only when this bind was made.
  mounted_ = true;

  return StartNginx(why);
}

bool Node::StartNginx(std::string* why) {
  // A restart stops the previous nginx before launching the new one.
  if (nginx_) nginx_->Stop(5s);
  // A pid file left behind (or planted by a test) is not nginx's word that
  // it runs: wait for the one it writes itself.
  const std::string pid_file = kPidFile;
  ::unlink(pid_file.c_str());
  const std::string nginx = FindProgram("nginx");
  nginx_ = std::make_unique<Child>(std::vector<std::string>{nginx, "-g", "daemon off;"},
                                   std::vector<std::string>{std::string("PATH=") + kSystemPath},
                                   work() + "/nginx.out", work() + "/nginx.err", work());
  // Compares the pid file's content with this child's pid followed by a newline, so a file from an
  // earlier nginx never counts.
  const auto written = [&] {
    return testing::ReadFile(pid_file) == std::to_string(nginx_->pid()) + "\n";
  };
  // Stops waiting after 10 s or when nginx exits. The trailing running() check also fails the case
  // where nginx wrote its pid and then exited.
  if (!WaitFor([&] { return written() || !nginx_->running(); }, 10s) || !nginx_->running()) {
    const std::string reason = "nginx did not start: " + Slurp(work() + "/nginx.err") +
                               Slurp(dir() + "/logs/error.log");
    // why may be null, and then the reason is dropped.
    if (why != nullptr) *why = reason;
    return false;
  }
  return true;
}

void Node::StopNginx() {
  if (nginx_) nginx_->Stop(5s);
}

// Returns -1 when nginx was never started.
pid_t Node::NginxPid() const { return nginx_ ? nginx_->pid() : -1; }

// The agent is stopped before the management server, backends and nginx it talks to. The mount is
// detached last, after every child has been stopped. MNT_DETACH lets the unmount proceed even
// while the mount is still in use.
Node::~Node() {
  agent_.reset();
  mgt_.reset();
  backends_.clear();
  if (nginx_) {
    nginx_->Stop(5s);
    nginx_.reset();
  }
  if (mounted_) ::umount2("/etc/nginx", MNT_DETACH);
}

// For id 7 this gives <dir>/sites-enabled/IF_backend_7.
std::string Node::SitePath(int64_t id) const {
  return fmt::format("{}/sites-enabled/IF_backend_{}", dir(), id);
}

// Names are sorted so tests can compare whole vectors. A missing or unreadable directory yields an
// empty list, because the error_code overload does not throw.
std::vector<std::string> Node::SiteDirEntries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir() + "/sites-enabled", ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Starts backend.py on a fresh port and waits up to 10 s for it to answer 200 on /. The port is
// returned even if the backend never answered.
int Node::StartBackend(const std::string& name) {
  const int port = FreePort();
  const std::string python = FindProgram("python3");
  auto child = std::make_unique<Child>(
      std::vector<std::string>{python, SourceDir() + "/tests/e2e/backend.py",
                               std::to_string(port), name},
      std::vector<std::string>{std::string("PATH=") + kSystemPath},
      work() + "/backend-" + name + ".out", work() + "/backend-" + name + ".err", work());
  backends_.push_back(std::move(child));
  WaitFor([&] { return HttpGet(port, "/", "localhost", {}, 1s).status == 200; }, 10s, 50ms);
  return port;
}

// Stops any running simulator first. Port 0 picks a fresh port, while passing the previous port
// lets an agent already configured for it reconnect. Each run numbers its script and output files,
// so Answers reads only the latest run.
int Node::StartMgt(const std::vector<nlohmann::json>& script, int port,
                   const std::vector<std::string>& extra_args) {
  StopMgt();
  if (port == 0) port = FreePort();
  ++mgt_runs_;
  const std::string script_path = fmt::format("{}/mgt-{}.jsonl", work(), mgt_runs_);
  std::string text;
  for (const auto& line : script) text += line.dump() + "\n";
  testing::WriteFile(script_path, text);
  mgt_out_ = fmt::format("{}/mgt-{}.out", work(), mgt_runs_);
  mgt_err_ = fmt::format("{}/mgt-{}.err", work(), mgt_runs_);
  std::vector<std::string> argv{BuildDir() + "/mgtsim", "--listen", fmt::format("127.0.0.1:{}", port),
                                "--script", script_path};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  mgt_ = std::make_unique<Child>(argv, std::vector<std::string>{std::string("PATH=") + kSystemPath}, mgt_out_,
                                 mgt_err_, work());
  // Listening before the agent dials.
  WaitFor(
      [&] {
        // Each poll tries a TCP connect to the port. The wait also ends early if mgtsim has
        // exited.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
               !mgt_->running();
      },
      10s);
  return port;
}

void Node::StopMgt() {
  if (mgt_) mgt_->Stop();
  mgt_.reset();
}

// Empty until a management server has been started.
std::string Node::MgtLog() const { return mgt_err_.empty() ? "" : Slurp(mgt_err_); }

std::vector<nlohmann::json> Node::Answers() const {
  std::vector<nlohmann::json> answers;
  if (mgt_out_.empty()) return answers;
  for (const auto& line : Lines(Slurp(mgt_out_))) {
    // Parsing with exceptions off gives a discarded value for a malformed line. That value is not
    // an object, so the line is skipped, as is any object without "type".
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("type")) answers.push_back(std::move(j));
  }
  return answers;
}

// Returns the last read, which may hold fewer than n answers after the timeout, so callers assert
// the size.
std::vector<nlohmann::json> Node::WaitAnswers(size_t n, std::chrono::milliseconds timeout) const {
  std::vector<nlohmann::json> answers;
  WaitFor(
      [&] {
        answers = Answers();
        return answers.size() >= n;
      },
      timeout);
  return answers;
}

void Node::StartAgent(int mgt_port) { StartAgent(mgt_port, AgentOptions{}); }

// The config is rewritten on each start, with options.config_lines appended after the default
// keys. PATH is options.path or the node's bin directory plus the system path, with path_first in
// front. Extra variables follow PATH and LANG=C.
void Node::StartAgent(int mgt_port, const AgentOptions& options) {
  const std::string config = work() + "/config.yml";
  // The status socket in the work directory, not the host's /run (a later
  // line of config_lines may set another).
  testing::WriteFile(config, fmt::format("# test node agent\nmgt_addr: 127.0.0.1:{}\nstatus_socket: {}/status.sock\n{}",
                                         mgt_port, work(), options.config_lines));
  std::vector<std::string> env = {
      "PATH=" + (options.path_first.empty() ? "" : options.path_first + ":") +
          (options.path.empty() ? fmt::format("{}/bin:{}", dir(), kSystemPath) : options.path),
      "LANG=C"};
  env.insert(env.end(), options.env.begin(), options.env.end());
  agent_ = std::make_unique<Child>(std::vector<std::string>{BuildDir() + "/siteagentd", "-c", config}, env,
                                   work() + "/agent.out",
                                   options.stderr_path.empty() ? work() + "/agent.log" : options.stderr_path, work());
}

std::string Node::AgentLog() const { return Slurp(work() + "/agent.log"); }

std::vector<std::string> Node::NginxCalls() const {
  return Lines(Slurp(dir() + "/logs/nginx-calls.log"));
}

// Counts SIGHUP lines in nginx's error log, one per reload. The log is never truncated here, so
// the count covers the node's whole life.
int Node::ReloadCount() const {
  int n = 0;
  for (const auto& line : Lines(Slurp(dir() + "/logs/error.log"))) {
    n += line.find("signal 1 (SIGHUP) received") != std::string::npos;
  }
  return n;
}

// Any reply with a nonzero status counts if its body contains `needle`. Each request has a 1 s
// limit, and requests repeat every 50 ms.
bool Node::WaitServed(int port, const std::string& host, const std::string& needle,
                      std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        auto reply = HttpGet(port, "/", host, {}, 1s);
        return reply.status != 0 && reply.body.find(needle) != std::string::npos;
      },
      timeout, 50ms);
}

// Each section is cut to its tail so that a failure's output stays short.
std::string Node::Diagnostics() const {
  std::string out;
  out += "--- agent log\n" + Tail(AgentLog());
  out += "--- mgtsim output\n" + Tail(mgt_out_.empty() ? "" : Slurp(mgt_out_));
  out += "--- mgtsim log\n" + Tail(MgtLog(), 2000);
  out += "--- nginx calls\n" + Tail(Slurp(dir() + "/logs/nginx-calls.log"), 1000);
  out += "--- nginx error log\n" + Tail(Slurp(dir() + "/logs/error.log"), 2000);
  return out;
}

// Holds the loopback port by binding and listening on it. ok_ is false if socket, bind or listen
// fails.
PortHolder::PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ok_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(fd_.get(), 1) == 0;
}

std::string BindError(int port) {
  return fmt::format("bind() to 0.0.0.0:{} failed (98: Address already in use)", port);
}

// Builds a site record with one upstream at the local backend, no certificate, and rate limiting
// and challenge off. Tests override fields as needed.
nlohmann::json Website(int64_t id, const std::vector<std::string>& server_names,
                       const std::vector<std::string>& ports, int backend_port) {
  return {
      {"id", id},
      {"server_names", server_names},
      {"ports", ports},
      {"upstreams", {fmt::format("http://127.0.0.1:{}", backend_port)}},
      {"cert_filename", ""},
      {"key_filename", ""},
      {"rate_limit_enabled", false},
      {"rate_limit_rps", 0},
      {"rate_limit_burst", 0},
      {"rate_limit_action", ""},
      {"challenge_enabled", false},
  };
}

// Renders through the agent's own decoder and generator, so the text can be compared with what the
// agent writes. Either step failing gives an empty string.
std::string RenderSite(const nlohmann::json& website) {
  model::WebsiteConfig config;
  std::string text;
  if (model::DecodeWebsiteConfig(website.dump(), &config).failed() ||
      controller::generateNginxConfig(config, &text).failed()) {
    return {};
  }
  return text;
}

// The payload travels under "msg" beside the event type.
nlohmann::json Event(const std::string& type, const nlohmann::json& payload) {
  return {{"type", type}, {"msg", payload}};
}

void NodeTest::SetUp() {
  std::string why;
  bool skip = false;
  if (!node_.Start(&why, &skip)) {
    // A missing prerequisite skips the test. Any other start failure fails it with the reason.
    if (skip) GTEST_SKIP() << why;
    FAIL() << why;
  }
}

void NodeTest::TearDown() {
  // Prints the logs only for a failed test.
  if (HasFailure()) std::cerr << node_.Diagnostics() << std::endl;
}

}  // namespace siteagent::e2e
