// End-to-end test support: a real test node in the test process's own
// private mount namespace. The node directory (laid out by tests/e2e/node.sh)
// is bound over /etc/nginx; Debian's nginx with the test module, a backend on
// 127.0.0.1, the management simulator `mgtsim` and the real `siteagentd` run
// as children owned by the fixture. The host's nginx and /etc/nginx are never
// touched: the bind exists only in this process's namespace.
//
// Not thread-safe: one fixture per test, used from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/net.h"
#include "tests/support/temp_dir.h"
#include "utils/fd.h"

namespace siteagent::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `cond` every `every` until it holds or `timeout` has passed.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds every = 20ms);

using siteagent::testing::FreePort;

// One HTTP/1.0 exchange with 127.0.0.1:port. status is 0 when no answer came.
struct HttpReply {
  int status = 0;
  std::string body;
  std::string head;
};
HttpReply HttpGet(int port, const std::string& path, const std::string& host = "localhost",
                  const std::vector<std::string>& extra_headers = {},
                  std::chrono::milliseconds timeout = 3s);

// A child process that the fixture owns: killed and reaped when it goes away.
// Its stdout and stderr go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& out_path, const std::string& err_path, const std::string& cwd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void Signal(int sig) const;
  // Waits for the end; the raw wait status, or nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; always reaps.
  void Stop(std::chrono::milliseconds grace = 3s);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Node {
 public:
  Node() = default;
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The nginx.conf of the node (a path in the source tree); before Start.
  void set_nginx_conf(std::string path) { nginx_conf_ = std::move(path); }

  // Prepares the node directory, enters a private mount namespace with it
  // bound over /etc/nginx and starts nginx. On failure returns false with
  // the reason (the caller skips when the reason is `skip`).
  bool Start(std::string* why, bool* skip);

  // Stops nginx (master and workers); a later reload finds no master.
  void StopNginx();
  // Starts nginx (again, after StopNginx) and waits until it has written
  // its pid file; on failure returns false with the reason in `why`.
  bool StartNginx(std::string* why = nullptr);
  // nginx's pid file in the node (the daemon's view).
  static constexpr const char* kPidFile = "/etc/nginx/run/nginx.pid";
  // The pid of nginx's master process.
  pid_t NginxPid() const;

  // The directories of the run.
  const std::string& dir() const { return node_dir_.path(); }  // == /etc/nginx
  const std::string& work() const { return work_dir_.path(); }
  std::string SitePath(int64_t id) const;
  std::vector<std::string> SiteDirEntries() const;

  // A backend answering "backend <name> <path>" on a fresh port.
  int StartBackend(const std::string& name);

  // The management simulator on `port` (fresh when 0) running `script`
  // (one JSON value per element) for every agent that subscribes, then
  // holding the stream open. Its answers are read with Answers().
  // `extra_args` are added to its command line (--tls-cert ... for TLS).
  int StartMgt(const std::vector<nlohmann::json>& script, int port = 0,
               const std::vector<std::string>& extra_args = {});
  void StopMgt();
  // What the current (or last) simulator logged on stderr.
  std::string MgtLog() const;
  // The answers printed so far by the current (or last) simulator.
  std::vector<nlohmann::json> Answers() const;
  // Waits until at least n answers are there.
  std::vector<nlohmann::json> WaitAnswers(size_t n, std::chrono::milliseconds timeout = 30s) const;

  // siteagentd -c <work>/config.yml, with mgt_addr 127.0.0.1:<mgt_port>,
  // status_socket <work>/status.sock and the node's nginx wrapper first on
  // PATH.
  void StartAgent(int mgt_port);
  struct AgentOptions {
    std::string config_lines;            // more lines for config.yml
    std::string path;                    // PATH instead of the wrapper's and the system's
    std::string path_first;              // a directory searched before the wrapper's (one of the test's own)
    std::string stderr_path;             // instead of <work>/agent.log
    std::vector<std::string> env;        // more environment entries
  };
  void StartAgent(int mgt_port, const AgentOptions& options);
  // Options with only more configuration lines, or only more environment.
  static AgentOptions WithConfig(std::string lines) {
    AgentOptions options;
    options.config_lines = std::move(lines);
    return options;
  }
  static AgentOptions WithEnv(std::vector<std::string> env) {
    AgentOptions options;
    options.env = std::move(env);
    return options;
  }
  Child* agent() { return agent_.get(); }
  std::string AgentLog() const;

  // The nginx command lines run so far through the node's wrapper.
  std::vector<std::string> NginxCalls() const;
  // The reloads nginx's master was asked for (SIGHUP, from `nginx -s
  // reload` or the agent): its notices in logs/error.log, which the node's
  // nginx.conf writes at level notice.
  int ReloadCount() const;

  // Waits until nginx answers `path` on `port` for `host` with a body that
  // contains `needle` (or, with needle empty, any answer).
  bool WaitServed(int port, const std::string& host, const std::string& needle,
                  std::chrono::milliseconds timeout = 10s) const;

  // What the fixture knows about the run, for failure messages.
  std::string Diagnostics() const;

  static std::string BuildDir();
  static std::string SourceDir();

 private:
  testing::TempDir node_dir_;
  testing::TempDir work_dir_;
  bool mounted_ = false;
  std::string nginx_conf_;
  std::unique_ptr<Child> nginx_;
  std::vector<std::unique_ptr<Child>> backends_;
  std::unique_ptr<Child> mgt_;
  std::string mgt_out_;
  std::string mgt_err_;
  int mgt_runs_ = 0;
  std::unique_ptr<Child> agent_;
};

// Another service listening on 127.0.0.1:port for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(int port);
  bool ok() const { return ok_; }

 private:
  utils::UniqueFd fd_;
  bool ok_ = false;
};

// What nginx's master logs when another process holds `port`.
std::string BindError(int port);

// A website record with the keys the management server sends.
nlohmann::json Website(int64_t id, const std::vector<std::string>& server_names,
                       const std::vector<std::string>& ports, int backend_port);

// The site file text the agent should write for `website` (the renderer of
// the library under test; a record it rejects gives an empty text).
std::string RenderSite(const nlohmann::json& website);

// {"type": type, "msg": <payload as JSON text>}: the simulator's event line.
nlohmann::json Event(const std::string& type, const nlohmann::json& payload);

// The fixture of every E2E suite: a started node, skipped (with the reason)
// where a private mount namespace cannot be had; on failure the agent's log,
// the simulator's answers and nginx's logs are printed.
class NodeTest : public ::testing::Test {
 protected:
  explicit NodeTest(std::string nginx_conf = {}) { node_.set_nginx_conf(std::move(nginx_conf)); }
  void SetUp() override;
  void TearDown() override;

  Node node_;
};

}  // namespace siteagent::e2e
