#include "controller/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "utils/directory.h"
#include "utils/fd.h"
#include "utils/file.h"
#include "utils/host_port.h"

namespace siteagent::controller {
namespace {

constexpr std::string_view kCertificateBlock = "-----BEGIN CERTIFICATE-----";

bool HoldsPrivateKey(const std::string& pem) {
  const size_t begin = pem.find("-----BEGIN ");
  return begin != std::string::npos && pem.find("PRIVATE KEY-----", begin) != std::string::npos;
}

std::string ownerText(uid_t owner) { return owner == 0 ? std::string("root") : fmt::format("uid {}", owner); }

// The owner and mode rule of one TLS file (see ReadTlsFiles).
errors::Error checkOwnerAndMode(const char* setting, const std::string& path, bool key, const struct stat& st,
                                uid_t owner) {
  const mode_t mode = st.st_mode & 07777;
  if (st.st_uid != owner) {
    return errors::Errorf("{} {} is owned by uid {}, not {}: chown {} {}", setting, path, st.st_uid,
                          ownerText(owner), owner == 0 ? std::string("root") : std::to_string(owner), path);
  }
  if (key && (mode & S_IRWXO) != 0) {
    return errors::Errorf(
        "{} {} {} (mode {:04o}): chmod 600 it (or 640 with a group that only trusted users belong to, such as "
        "ssl-cert)",
        setting, path, (mode & S_IROTH) != 0 ? "is readable by others" : "gives others access", mode);
  }
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errors::Errorf("{} {} is writable by group or others (mode {:04o}): chmod go-w {}", setting, path, mode,
                          path);
  }
  return {};
}

// Reads one file of a TLS setting once the directories that lead to it,
// its owner and its mode pass; the error names the setting. *mode gets the
// file's permission bits.
errors::Error readPem(const char* setting, const std::string& path, bool key, const ChannelOptions& options,
                      std::string* pem, mode_t* mode = nullptr) {
  if (errors::Error err = utils::CheckRootOnlyDirsOf(path, options.tls_trusted, options.tls_owner)) {
    return errors::Wrap(err, fmt::format("{} {}", setting, path));
  }
  // The checks and the read go through one descriptor: what is read is
  // what was checked.
  utils::UniqueFd fd(utils::OpenRetry(path, O_RDONLY));
  if (!fd.valid()) return errors::Wrap(errors::FromErrno("open", path, errno), setting);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::Wrap(errors::FromErrno("stat", path, errno), setting);
  if (errors::Error err = checkOwnerAndMode(setting, path, key, st, options.tls_owner)) return err;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  if (errors::Error err = utils::ReadFull(fd.get(), path, pem)) return errors::Wrap(err, setting);
  const bool ok = key ? HoldsPrivateKey(*pem) : pem->find(kCertificateBlock) != std::string::npos;
  if (!ok) {
    pem->clear();
    return errors::Errorf("{}: {} holds no PEM {}", setting, path, key ? "private key" : "certificate");
  }
  return {};
}

}  // namespace

errors::Error CheckAddress(const std::string& address) {
  if (address.empty()) return errors::New("empty target address");
  const auto split = utils::SplitHostPort(address);
  if (!split && split.error() == utils::HostPortError::kMissingBracket) {
    return errors::Errorf("missing ']' in address {:?}", address);
  }
  if (!split && split.error() == utils::HostPortError::kTooManyColons) {
    return errors::Errorf("too many colons in address {:?}", address);
  }
  if (!split || split->port.empty()) return errors::Errorf("missing port in address {:?}", address);
  return {};
}

errors::Error ReadTlsFiles(const ChannelOptions& options, TlsFiles* files) {
  *files = TlsFiles();
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return options.tls_cert.empty()
               ? errors::Errorf("mgt_tls_key {} is set without mgt_tls_cert", options.tls_key)
               : errors::Errorf("mgt_tls_cert {} is set without mgt_tls_key", options.tls_cert);
  }
  if (options.tls_ca.empty()) {
    const char* other = !options.tls_cert.empty() ? "mgt_tls_cert" : "mgt_tls_server_name";
    return errors::Errorf("{} is set without mgt_tls_ca (the CA that the server's certificate must chain to)",
                          other);
  }
  if (errors::Error err = readPem("mgt_tls_ca", options.tls_ca, false, options, &files->ca)) return err;
  if (!options.tls_cert.empty()) {
    if (errors::Error err = readPem("mgt_tls_cert", options.tls_cert, false, options, &files->cert)) return err;
    if (errors::Error err = readPem("mgt_tls_key", options.tls_key, true, options, &files->key, &files->key_mode)) {
      return err;
    }
  }
  return {};
}

errors::Error CheckTlsSettings(const ChannelOptions& options, std::vector<std::string>* warnings) {
  if (!options.tls()) {
    warnings->push_back(fmt::format(
        "The management channel to {} is not encrypted: set mgt_tls_ca (and mgt_tls_cert, mgt_tls_key for mutual "
        "TLS) to use TLS",
        options.address));
    return {};
  }
  TlsFiles files;
  if (errors::Error err = ReadTlsFiles(options, &files)) return err;
  if (!options.tls_key.empty() && (files.key_mode & S_IRGRP) != 0) {
    warnings->push_back(
        fmt::format("mgt_tls_key {} is readable by its group (mode {:04o}): chmod 600 it unless only trusted users "
                    "belong to that group (such as ssl-cert)",
                    options.tls_key, files.key_mode));
  }
  return {};
}

namespace {

// A new channel for `options` with the TLS files already read.
errors::Error buildChannel(const ChannelOptions& options, const TlsFiles& files,
                           std::shared_ptr<grpc::Channel>* conn) {
  grpc::ChannelArguments args;
  // Never through a proxy named in the environment: the agent talks to the
  // management address and nothing else.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetMaxReceiveMessageSize(options.max_message_mib * 1024 * 1024);
  if (options.keepalive.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive.count() * 1000));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepaliveTimeout.count() * 1000));
    // The stream may stay quiet for hours: keep pinging without data.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (options.tls()) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = files.ca;
    ssl.pem_cert_chain = files.cert;
    ssl.pem_private_key = files.key;
    creds = grpc::SslCredentials(ssl);
    if (creds == nullptr) return errors::New("cannot make TLS credentials from mgt_tls_ca, mgt_tls_cert, mgt_tls_key");
    if (!options.tls_server_name.empty()) args.SetSslTargetNameOverride(options.tls_server_name);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // The address is always a host:port, never a resolver URI.
  *conn = grpc::CreateCustomChannel("dns:///" + options.address, creds, args);
  if (*conn == nullptr) return errors::Errorf("cannot make a channel to {}", options.address);
  return {};
}

// Checks the address and reads the TLS files (none without TLS).
errors::Error checkAndRead(const ChannelOptions& options, TlsFiles* files) {
  *files = TlsFiles();
  if (errors::Error err = CheckAddress(options.address)) return err;
  if (options.tls()) return ReadTlsFiles(options, files);
  return {};
}

}  // namespace

errors::Error Dial(const ChannelOptions& options, std::shared_ptr<grpc::Channel>* conn) {
  conn->reset();
  TlsFiles files;
  if (errors::Error err = checkAndRead(options, &files)) return err;
  return buildChannel(options, files, conn);
}

errors::Error Dialer::Dial(const ChannelOptions& options, std::shared_ptr<grpc::Channel>* conn) {
  conn->reset();
  TlsFiles files;
  if (errors::Error err = checkAndRead(options, &files)) return err;
  if (channel_ == nullptr || options != options_ || files != files_) {
    std::shared_ptr<grpc::Channel> channel;
    if (errors::Error err = buildChannel(options, files, &channel)) return err;
    channel_ = std::move(channel);
    options_ = options;
    files_ = std::move(files);
  }
  *conn = channel_;
  return {};
}

void Dialer::ConnectionEnded() {
  if (channel_ != nullptr && channel_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    channel_.reset();
  }
}

}  // namespace siteagent::controller
