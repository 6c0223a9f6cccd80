// The management channel: how a controller connection dials the management
// server. ChannelOptions holds the address and the channel settings. A
// Dialer keeps one gRPC channel from one connection to the next and builds a
// new one when the settings or the TLS files change; it reads the TLS files
// again for every connection, so that rotated certificates are used without
// a restart. Dial builds a fresh channel.
//
// The channel never goes through an HTTP proxy (http_proxy, https_proxy and
// grpc_proxy are ignored), sends HTTP/2 keepalive pings, also on a quiet
// stream, when keepalive is on, and takes messages up to the configured
// receive limit. With TLS configured there is no plaintext fallback: a TLS
// setting whose files cannot be used, or that someone other than root could
// read (the key) or change (any of them, or a directory leading to them),
// fails the dial before any connection is attempted.
//
// Thread-safety: the functions keep no state and may be called from any
// thread; a Dialer belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/config/config.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace siteagent::controller {

// A keepalive ping not answered within this ends the connection. The
// defaults and limits of the settings are the configuration's
// (pkg/config/config.h).
inline constexpr std::chrono::seconds kKeepaliveTimeout{20};

struct ChannelOptions {
  std::string address;  // host:port
  // PEM files. TLS is on when ca is set; cert and key (mutual TLS) go
  // together and, like server_name, need ca.
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
  std::string tls_server_name;  // checked against the server's certificate instead of the host
  std::chrono::seconds keepalive = config::kDefaultMgtKeepalive;  // between pings; 0: no pings
  int max_message_mib = config::kDefaultMgtMaxMessageMib;         // receive limit per message
  // Who must own the TLS files and the directories that lead to them, and
  // the directory from which those are checked: root and "/" in the daemon;
  // tests give their own user and tree.
  uid_t tls_owner = 0;
  std::string tls_trusted = "/";

  bool operator==(const ChannelOptions&) const = default;

  // True when any TLS setting is given.
  bool tls() const {
    return !tls_ca.empty() || !tls_cert.empty() || !tls_key.empty() || !tls_server_name.empty();
  }
};

// Empty when `address` is a host:port with a non-empty port; otherwise
// "empty target address", `missing port in address "<addr>"` or
// `too many colons in address "<addr>"` (an IPv6 address needs brackets).
errors::Error CheckAddress(const std::string& address);

// The PEM texts of the TLS files.
struct TlsFiles {
  std::string ca;
  std::string cert;  // empty without mutual TLS
  std::string key;
  mode_t key_mode = 0;  // the key file's permission bits (of the file a link leads to)

  bool operator==(const TlsFiles&) const = default;
};

// Reads the TLS files of `options` (call only when options.tls()). The
// error names the setting and the file: a setting that needs another one
// that is missing, a file that cannot be read, or one that holds no PEM
// certificate (the CA and the certificate) or private key.
//
// Only root may be able to change what the agent trusts, and only root and
// the key's group may read the key. Every directory that leads to a file
// (and to the target of a link) must be owned by root and not writable by
// group or others (utils::CheckRootOnlyDirsOf):
//   "mgt_tls_ca <path>: <dir> is writable by group or others (mode 0777): chmod go-w <dir>"
//   "mgt_tls_ca <path>: <dir> is owned by uid 1000, not root: chown root <dir>"
// Each file (for a link, the file it leads to) must be owned by root:
//   "mgt_tls_cert <path> is owned by uid 65534, not root: chown root <path>"
// and not writable by group or others:
//   "mgt_tls_cert <path> is writable by group or others (mode 0664): chmod go-w <path>"
// and the key must give others no access at all:
//   "mgt_tls_key <path> is readable by others (mode 0644): chmod 600 it (or 640 with a group ...)"
//   "mgt_tls_key <path> gives others access (mode 0602): chmod 600 it (or 640 with a group ...)"
// The owner and mode are those of the descriptor that is read.
errors::Error ReadTlsFiles(const ChannelOptions& options, TlsFiles* files);

// The start-up check of the TLS settings: ReadTlsFiles when TLS is
// configured. Adds a warning text to *warnings when the channel is
// plaintext (no TLS setting; the text names mgt_tls_ca) and when the key
// file is readable by its group (Debian's ssl-cert convention, allowed:
// root:ssl-cert 0640).
errors::Error CheckTlsSettings(const ChannelOptions& options, std::vector<std::string>* warnings);

// Builds a new channel; it connects in the background when a stream is
// opened. Fails for a bad address (CheckAddress) or unusable TLS files
// (ReadTlsFiles), and then makes no channel.
errors::Error Dial(const ChannelOptions& options, std::shared_ptr<grpc::Channel>* conn);

// The daemon's channel to the management server, kept from one connection
// to the next, so that what gRPC learns on it lasts: a server that finds the
// keepalive pings too frequent ends the connection with GOAWAY
// too_many_pings, and gRPC doubles the interval, on that channel only (a new
// channel would start again from mgt_keepalive, and be sent away again).
// Each connection opens its stream on the kept channel, over the same HTTP/2
// connection while that one lasts.
//
// A new channel is built when the settings or the contents of the TLS files
// differ from those the kept one was built with (the old one closes when
// its last stream is gone), and after a connection attempt failed: gRPC
// would otherwise fail the next stream at once with that old failure, and
// retry on its own growing back-off, instead of trying again after the
// agent's pause as a fresh channel does.
//
// Not thread-safe: the connection loop's thread owns it.
class Dialer {
 public:
  // The channel for the next connection. Checks the address and reads the
  // TLS files again as Dial does; a refusal gives Dial's error and no
  // channel (the kept one stays for when the files are right again).
  errors::Error Dial(const ChannelOptions& options, std::shared_ptr<grpc::Channel>* conn);
  // After a connection ended: lets the channel go when its last connection
  // attempt failed (it is in TRANSIENT_FAILURE).
  void ConnectionEnded();

 private:
  ChannelOptions options_;
  TlsFiles files_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace siteagent::controller
