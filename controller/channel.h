// The management channel: how a controller connection dials the management
// server. ChannelOptions holds the address and the channel settings; Dial
// builds a fresh gRPC channel for one connection, reading the TLS files
// again every time so that rotated certificates are used without a restart.
//
// The channel never goes through an HTTP proxy (http_proxy, https_proxy and
// grpc_proxy are ignored), sends HTTP/2 keepalive pings, also on a quiet
// stream, when keepalive is on, and takes messages up to the configured
// receive limit. With TLS configured there is no plaintext fallback: a TLS
// setting whose files cannot be used, a private key readable by others
// included, fails the dial before any connection is attempted.
//
// Thread-safety: the functions keep no state and may be called from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace siteagent::controller {

inline constexpr std::chrono::seconds kDefaultKeepalive{330};
inline constexpr std::chrono::seconds kKeepaliveTimeout{20};
inline constexpr int kDefaultMaxMessageMib = 4;
inline constexpr int kMaxMaxMessageMib = 256;

struct ChannelOptions {
  std::string address;  // host:port
  // PEM files. TLS is on when ca is set; cert and key (mutual TLS) go
  // together and, like server_name, need ca.
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
  std::string tls_server_name;  // checked against the server's certificate instead of the host
  std::chrono::seconds keepalive = kDefaultKeepalive;  // between pings; 0: no pings
  int max_message_mib = kDefaultMaxMessageMib;         // receive limit per message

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
};

// Reads the TLS files of `options` (call only when options.tls()). The
// error names the setting and the file: a setting that needs another one
// that is missing, a file that cannot be read, or one that holds no PEM
// certificate (the CA and the certificate) or private key. A private key
// that others (not only its owner and group) may read is refused:
// "mgt_tls_key <path> is readable by others (mode <mode>): chmod 600 it
// (or 640 with a group ...)"; its mode is that of the file a link leads to.
errors::Error ReadTlsFiles(const ChannelOptions& options, TlsFiles* files);

// The start-up check of the TLS settings: ReadTlsFiles when TLS is
// configured. Adds a warning text to *warnings when the channel is
// plaintext (no TLS setting; the text names mgt_tls_ca) and when the key
// file is readable by its group (Debian's ssl-cert convention, allowed).
errors::Error CheckTlsSettings(const ChannelOptions& options, std::vector<std::string>* warnings);

// Builds the channel for one connection; it connects in the background when
// a stream is opened. Fails for a bad address (CheckAddress) or unusable TLS
// files (ReadTlsFiles).
errors::Error Dial(const ChannelOptions& options, std::shared_ptr<grpc::Channel>* conn);

}  // namespace siteagent::controller
