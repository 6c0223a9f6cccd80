#include "controller/render.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/url/url.h"
#include "utils/text.h"

namespace siteagent::controller {

namespace {

using utils::IsDigit;
using utils::Quote;
using utils::TrimSpace;

// The site file. The leading line feed is trimmed away after filling; lines
// whose value is empty keep their indentation.
constexpr std::string_view nginxConfigTpl = R"(
upstream {} {{
    {}
    keepalive 128;
    keepalive_timeout 75;
}}
server {{
    {}
    {}
    {}
    {}
    location = /forbidden_page {{
        internal;
        root /etc/nginx/forbidden_pages;
        try_files /default_forbidden_page.html =403;
    }}
    location ^~ / {{
        proxy_pass {}://{};
        include proxy_params;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header Accept-Encoding "";
        insp_append_header HB-CE-SUID {};
        insp_body_size 1024k;
        tx_body_size 4k;
        insp_error_page 403 /forbidden_page;
        tx_error_page 403 /forbidden_page;
        {}
        {}
    }}
}})";

constexpr std::string_view upstreamAddrTpl = "server {};";
constexpr std::string_view serverListenTpl = "listen 0.0.0.0:{}{}{};";
constexpr std::string_view addrAnyPropertiesTpl = " default_server backlog=65536 reuseport";
constexpr std::string_view serverNameTpl = "server_name {};";
constexpr std::string_view certTpl = "ssl_certificate /etc/nginx/certs/{};";
constexpr std::string_view certKeyTpl = "ssl_certificate_key /etc/nginx/certs/{};";
constexpr std::string_view rateLimitReqTpl = "limit_req zone={} burst={} nodelay;";
constexpr std::string_view rateLimitZoneTpl = "limit_req_zone $binary_remote_addr zone={}:{}m rate={};";
constexpr std::string_view backendTpl = "backend_{}";

constexpr std::string_view kZoneNameTpl = "site_{}";
constexpr std::string_view kRateTpl = "{}r/s";
constexpr std::string_view kChallengeDirective = "error_page 403 = /__waf_challenge;";
constexpr std::string_view kSSLFlag = " ssl";
constexpr std::string_view kDefaultScheme = "http";
constexpr std::string_view kDefaultTLSPort = "443";
constexpr int kZoneSizeMB = 10;

// True when `host` ends in ":" and one or more digits.
bool HasPort(std::string_view host) {
  size_t i = host.size();
  while (i > 0 && IsDigit(host[i - 1])) --i;
  return i < host.size() && i > 0 && host[i - 1] == ':';
}

bool RateLimited(const model::WebsiteConfig& w) { return w.RateLimitEnabled && w.RateLimitRPS > 0; }

// --- Validation -----------------------------------------------------------

// A byte that would end an nginx token or open a comment or quoted string.
bool BreaksToken(unsigned char c) {
  switch (c) {
    case ';': case '{': case '}': case '#': case '"': case '\'': case '\\':
      return true;
    default:
      return c <= ' ' || c == 0x7f;
  }
}

errors::Error Invalid(std::string_view key, std::string_view value, std::string_view reason) {
  return errors::Errorf("invalid value {} in \"{}\": {}", Quote(value), key, reason);
}

// The first byte of `s` that breaks a token, as a reason text, or "".
std::string TokenProblem(std::string_view s) {
  for (char c : s) {
    if (BreaksToken(static_cast<unsigned char>(c))) {
      return fmt::format("character {} is not allowed", Quote(std::string_view(&c, 1)));
    }
  }
  return {};
}

// A decimal number from 1 to 65535.
bool ValidPort(std::string_view s) {
  const std::optional<uint64_t> v = utils::ParseDigits(s);
  return v && *v >= 1 && *v <= 65535;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}

// A host name (dot-separated labels of letters, digits, "-" and "_", with an
// optional final dot) or, when it is all digits and dots, an IPv4 address.
bool ValidHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool numeric = true;  // every label all digits
  int octets = 0;       // labels that could be an IPv4 octet
  int labels = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    unsigned value = 0;
    for (char c : label) {
      if (!IsNameChar(c)) return false;
      if (!IsDigit(c)) numeric = false;
      if (IsDigit(c) && value <= 255) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value <= 255) ++octets;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !numeric || (labels == 4 && octets == 4);
}

bool ValidZone(std::string_view zone) {
  if (zone.empty()) return false;
  for (char c : zone) {
    if (!IsNameChar(c) && c != '.') return false;
  }
  return true;
}

// The host part of an upstream: host name, IPv4 address or bracketed IPv6
// address (whose text the URL parser has checked), with an optional port.
std::string HostProblem(std::string_view host) {
  if (std::string problem = TokenProblem(host); !problem.empty()) {
    return fmt::format("{} in host {}", problem, Quote(host));
  }
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    const std::string_view inside = host.substr(1, close - 1);
    if (size_t pct = inside.find('%'); pct != std::string_view::npos && !ValidZone(inside.substr(pct + 1))) {
      return fmt::format("host {} has an invalid IPv6 zone", Quote(host));
    }
    const std::string_view after = host.substr(close + 1);
    has_port = !after.empty();
    port = has_port ? after.substr(1) : after;
    name = {};
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    has_port = true;
  }
  if (!host.starts_with('[') && !ValidHostName(name)) {
    return fmt::format("host {} is not a host name, IPv4 address or bracketed IPv6 address", Quote(host));
  }
  if (has_port && !ValidPort(port)) {
    return fmt::format("port {} in host {} is not a number from 1 to 65535", Quote(port), Quote(host));
  }
  return {};
}

// A certificate or key name: a plain file name inside /etc/nginx/certs/.
std::string FileNameProblem(std::string_view name) {
  if (std::string problem = TokenProblem(name); !problem.empty()) return problem;
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return "must be a file name inside /etc/nginx/certs/";
  }
  // nginx expands variables in certificate paths and reads these prefixes
  // as inline data, an engine or a key store instead of a file.
  if (name.find('$') != std::string_view::npos) return "character \"$\" is not allowed";
  for (std::string_view prefix : {"data:", "engine:", "store:"}) {
    if (name.starts_with(prefix)) return fmt::format("the prefix {} does not name a file", Quote(prefix));
  }
  return {};
}

}  // namespace

errors::Error ValidateWebsite(const model::WebsiteConfig& website) {
  // Only the last server name, port and upstream reach the site file, and
  // the certificate and key only when both are set; the other entries
  // cannot change what the file does, and are left alone so that records
  // nginx accepted before still go through.
  if (!website.ServerNames.empty()) {
    const std::string& name = website.ServerNames.back();
    if (std::string problem = TokenProblem(name); !problem.empty()) {
      return Invalid("server_names", name, problem);
    }
  }
  if (!website.Ports.empty()) {
    const std::string& port = website.Ports.back();
    if (std::string problem = TokenProblem(port); !problem.empty()) return Invalid("ports", port, problem);
    if (!ValidPort(port)) return Invalid("ports", port, "not a port number from 1 to 65535");
  }
  if (!website.CertFilename.empty() && !website.KeyFilename.empty()) {
    if (std::string problem = FileNameProblem(website.CertFilename); !problem.empty()) {
      return Invalid("cert_filename", website.CertFilename, problem);
    }
    if (std::string problem = FileNameProblem(website.KeyFilename); !problem.empty()) {
      return Invalid("key_filename", website.KeyFilename, problem);
    }
  }
  if (!website.Upstreams.empty()) {
    const std::string& upstream = website.Upstreams.back();
    url::URL parsed;
    // An entry that does not parse is the renderer's error to report.
    if (url::ParseURL(upstream, &parsed).ok() && !parsed.Host.empty()) {
      if (std::string problem = HostProblem(parsed.Host); !problem.empty()) {
        return Invalid("upstreams", upstream, problem);
      }
    }
  }
  return {};
}

errors::Error generateNginxConfig(const model::WebsiteConfig& website, std::string* config) {
  config->clear();

  // Every upstream must parse; the last one names the server, and the last
  // one with a scheme gives the scheme.
  std::string upstreamAddr;
  std::string scheme(kDefaultScheme);
  for (const std::string& upstream : website.Upstreams) {
    url::URL urlInfo;
    if (errors::Error err = url::ParseURL(upstream, &urlInfo)) return err;
    std::string host = std::move(urlInfo.Host);
    if (urlInfo.Scheme == "https" && !HasPort(host)) {
      host += ':';
      host += kDefaultTLSPort;
    }
    upstreamAddr = fmt::format(upstreamAddrTpl, host);
    if (!urlInfo.Scheme.empty()) scheme = std::move(urlInfo.Scheme);
  }

  std::string sslCertFilename;
  std::string sslCertKeyFilename;
  std::string_view sslFlag;
  if (!website.KeyFilename.empty() && !website.CertFilename.empty()) {
    sslCertFilename = fmt::format(certTpl, website.CertFilename);
    sslCertKeyFilename = fmt::format(certKeyTpl, website.KeyFilename);
    sslFlag = kSSLFlag;
  }

  std::string serverName;
  std::string_view addrAnyProperties;
  for (const std::string& sn : website.ServerNames) {
    std::string_view name = sn;
    if (name == "*" || name.empty()) {
      addrAnyProperties = addrAnyPropertiesTpl;
      name = "_";
    }
    serverName = fmt::format(serverNameTpl, name);
  }

  std::string serverListen;
  if (!website.Ports.empty()) {
    serverListen = fmt::format(serverListenTpl, website.Ports.back(), sslFlag, addrAnyProperties);
  }

  std::string rateLimitDirective;
  std::string zoneName;
  if (RateLimited(website)) {
    zoneName = fmt::format(kZoneNameTpl, website.Id);
    const int64_t rps = website.RateLimitRPS;
    // Twice the rate wraps around like the management server's own integers
    // rather than overflowing.
    const int64_t burst = website.RateLimitBurst > 0
                              ? website.RateLimitBurst
                              : static_cast<int64_t>(static_cast<uint64_t>(rps) * 2);
    rateLimitDirective = fmt::format(rateLimitReqTpl, zoneName, burst);
  }

  const std::string_view challengeDirective = website.ChallengeEnabled ? kChallengeDirective : "";
  const std::string upstreamName = fmt::format(backendTpl, website.Id);

  const std::string filled =
      fmt::format(nginxConfigTpl, upstreamName, upstreamAddr, serverListen, serverName, sslCertFilename,
                  sslCertKeyFilename, scheme, upstreamName, website.Id, rateLimitDirective, challengeDirective);
  const std::string_view nginxConfig = TrimSpace(filled);

  if (RateLimited(website)) {
    const std::string zoneDef =
        fmt::format(rateLimitZoneTpl, zoneName, kZoneSizeMB, fmt::format(kRateTpl, website.RateLimitRPS));
    config->reserve(zoneDef.size() + 1 + nginxConfig.size());
    *config = zoneDef;
    config->push_back('\n');
    config->append(nginxConfig);
  } else {
    config->assign(nginxConfig);
  }
  return {};
}

}  // namespace siteagent::controller
