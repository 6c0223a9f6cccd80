// Hand-written rather than taken from a URL library: management servers
// already see the exact outcomes and error texts below, and no packaged
// parser gives them.
#include "lib/url/url.h"

#include <fmt/format.h>

#include <cstdint>

#include "utils/text.h"

namespace siteagent::url {

namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
using utils::HexValue;
using utils::IsDigit;
using utils::IsHexDigit;

// Which component a text comes from; it decides what unescaping accepts.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

// Bytes a host (or IPv6 zone) may hold as they stand: the unreserved and
// sub-delimiter characters, ":" and "[" "]" for the port and IPv6 literals,
// and "<", ">" and "\"", which cannot be escaped there either.
bool AllowedInHost(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Checks the percent escapes of `s` (and, for a host or zone, its bytes) and
// decodes them into *out when out is not null. On failure *reason says why.
bool Unescape(std::string_view s, Mode mode, std::string* out, std::string* reason) {
  bool escaped = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      escaped = true;
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        *reason = "invalid URL escape " + utils::Quote(s.substr(i, 3));
        return false;
      }
      const std::string_view seq = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%25" (a percent sign
      // that starts an IPv6 zone).
      if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && seq != "%25") {
        *reason = "invalid URL escape " + utils::Quote(seq);
        return false;
      }
      // A zone may escape only what it could hold as it stands, or a blank.
      if (mode == Mode::kZone) {
        const unsigned char v = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
        if (seq != "%25" && v != ' ' && !AllowedInHost(v)) {
          *reason = "invalid URL escape " + utils::Quote(seq);
          return false;
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && !AllowedInHost(c)) {
      *reason = "invalid character " + utils::Quote(s.substr(i, 1)) + " in host name";
      return false;
    }
    ++i;
  }
  if (out == nullptr) return true;
  if (!escaped) {
    out->assign(s);
    return true;
  }
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out->push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

// Empty, or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// IP address text, for the contents of a bracketed host. The messages name
// the address and, where useful, the unread rest.
std::string AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = fmt::format("ParseAddr({}): {}", utils::Quote(in), msg);
  if (!at.empty()) text += fmt::format(" (at {})", utils::Quote(at));
  return text;
}

// Dotted decimal in in[off, end). Errors name the whole text `in`.
bool ParseIPv4Fields(std::string_view in, size_t off, size_t end, std::string* reason) {
  const std::string_view s = in.substr(off, end - off);
  int val = 0;
  int fields = 0;  // dots seen
  int digits = 0;  // digits of the current field
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c)) {
      if (digits == 1 && val == 0) {
        *reason = AddrError(in, "IPv4 field has octet with leading zero");
        return false;
      }
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) {
        *reason = AddrError(in, "IPv4 field has value >255");
        return false;
      }
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        *reason = AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
        return false;
      }
      if (fields == 3) {
        *reason = AddrError(in, "IPv4 address too long");
        return false;
      }
      ++fields;
      val = 0;
      digits = 0;
    } else {
      *reason = AddrError(in, "unexpected character", s.substr(i));
      return false;
    }
  }
  if (fields < 3) {
    *reason = AddrError(in, "IPv4 address too short");
    return false;
  }
  return true;
}

// RFC 4291 text form, with an optional embedded IPv4 tail and "%zone". One
// parse: the zone is split off, then the colon-separated hex fields are
// read (an embedded IPv4 address ends them), then the count of filled bytes
// is checked against the "::".
class IPv6Parser {
 public:
  IPv6Parser(std::string_view in, std::string* reason) : in_(in), s_(in), reason_(reason) {}

  bool Parse() {
    if (!SplitZone()) return false;
    if (s_.starts_with("::")) {
      ellipsis_ = 0;
      s_.remove_prefix(2);
      if (s_.empty()) return true;
    }
    return Fields() && Complete();
  }

 private:
  // Fails with `msg` about the whole address, or about the text left.
  bool Fail(std::string_view msg) {
    *reason_ = AddrError(in_, msg);
    return false;
  }
  bool FailAtRest(std::string_view msg) {
    *reason_ = AddrError(in_, msg, s_);
    return false;
  }

  bool SplitZone() {
    const size_t pct = s_.find('%');
    if (pct == std::string_view::npos) return true;
    zone_ = s_.substr(pct + 1);
    s_ = s_.substr(0, pct);
    return zone_.empty() ? Fail("zone must be a non-empty string") : true;
  }

  // The hex fields, each followed by ":" or "::" unless it ends the text.
  bool Fields() {
    while (filled_ < 16) {
      size_t off = 0;
      for (; off < s_.size() && IsHexDigit(s_[off]); ++off) {
        if (off > 3) return FailAtRest("each group must have 4 or less digits");
      }
      if (off == 0) return FailAtRest("each colon-separated field must have at least one digit");
      if (off < s_.size() && s_[off] == '.') return EmbeddedIPv4();
      filled_ += 2;
      s_.remove_prefix(off);
      if (s_.empty()) break;
      bool ended = false;
      if (!Separator(&ended)) return false;
      if (ended) break;
    }
    return true;
  }

  // The ":" or "::" after a field; *ended when a "::" ends the text.
  bool Separator(bool* ended) {
    if (s_[0] != ':') return FailAtRest("unexpected character, want colon");
    if (s_.size() == 1) return FailAtRest("colon must be followed by more characters");
    s_.remove_prefix(1);
    if (s_[0] == ':') {
      if (ellipsis_ >= 0) return FailAtRest("multiple :: in address");
      ellipsis_ = filled_;
      s_.remove_prefix(1);
      *ended = s_.empty();
    }
    return true;
  }

  // A dotted IPv4 address in place of the last two fields.
  bool EmbeddedIPv4() {
    if (ellipsis_ < 0 && filled_ != 12) {
      return FailAtRest("embedded IPv4 address must replace the final 2 fields of the address");
    }
    if (filled_ + 4 > 16) return FailAtRest("too many hex fields to fit an embedded IPv4 at the end of the address");
    const size_t end = in_.size() - (zone_.empty() ? 0 : zone_.size() + 1);
    if (!ParseIPv4Fields(in_, end - s_.size(), end, reason_)) return false;
    s_ = {};
    filled_ += 4;
    return true;
  }

  // Nothing left over, and the "::" (if any) stands for one field or more.
  bool Complete() {
    if (!s_.empty()) return FailAtRest("trailing garbage after address");
    if (filled_ < 16 && ellipsis_ < 0) return Fail("address string too short");
    if (filled_ == 16 && ellipsis_ >= 0) return Fail("the :: must expand to at least one field of zeros");
    return true;
  }

  const std::string_view in_;
  std::string_view s_;     // the text not read yet
  std::string_view zone_;  // after "%"
  int filled_ = 0;         // address bytes filled
  int ellipsis_ = -1;      // byte offset of "::" in the address
  std::string* reason_;
};

bool ParseIPv6(std::string_view in, std::string* reason) { return IPv6Parser(in, reason).Parse(); }

// An IPv4 or IPv6 address; *is4 tells which.
bool ParseAddr(std::string_view s, bool* is4, std::string* reason) {
  for (char c : s) {
    if (c == '.') {
      *is4 = true;
      return ParseIPv4Fields(s, 0, s.size(), reason);
    }
    if (c == ':') {
      *is4 = false;
      return ParseIPv6(s, reason);
    }
    if (c == '%') {
      *reason = AddrError(s, "missing IPv6 address");
      return false;
    }
  }
  *reason = AddrError(s, "unable to parse IP");
  return false;
}

// host[:port], decoded into *out.
bool ParseHost(std::string_view scheme, std::string_view host, std::string* out, std::string* reason) {
  const size_t open = host.rfind('[');
  if (open != std::string_view::npos && open > 0) {
    *reason = "invalid IP-literal";
    return false;
  }
  if (open == 0) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in host";
      return false;
    }
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      *reason = fmt::format("invalid port {} after host", utils::Quote(colon_port));
      return false;
    }
    const std::string_view hostname = host.substr(1, close - 1);
    std::string address;
    if (size_t zone = hostname.find("%25"); zone != std::string_view::npos) {
      std::string zone_part;
      if (!Unescape(hostname.substr(0, zone), Mode::kHost, &address, reason) ||
          !Unescape(hostname.substr(zone), Mode::kZone, &zone_part, reason)) {
        return false;
      }
      address += zone_part;
    } else if (!Unescape(hostname, Mode::kHost, &address, reason)) {
      return false;
    }
    // Only an IPv6 address may stand in brackets.
    bool is4 = false;
    std::string addr_reason;
    if (!ParseAddr(address, &is4, &addr_reason)) {
      *reason = "invalid host: " + addr_reason;
      return false;
    }
    if (is4) {
      *reason = "invalid IP-literal";
      return false;
    }
    *out = "[" + address + "]";
    out->append(colon_port);
    return true;
  }
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    // For http and https the port starts at the first colon, so a host with
    // more than one colon is refused; other schemes take the last colon.
    if (scheme != "http" && scheme != "https") colon = host.rfind(':');
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      *reason = fmt::format("invalid port {} after host", utils::Quote(colon_port));
      return false;
    }
  }
  return Unescape(host, Mode::kHost, out, reason);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ParseAuthority(std::string_view scheme, std::string_view authority, std::string* host,
                    std::string* reason) {
  const size_t at = authority.rfind('@');
  const std::string_view host_text = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!ParseHost(scheme, host_text, host, reason)) return false;
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) {
    *reason = "net/url: invalid userinfo";
    return false;
  }
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return Unescape(userinfo, Mode::kUserPassword, nullptr, reason);
  return Unescape(userinfo.substr(0, colon), Mode::kUserPassword, nullptr, reason) &&
         Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, nullptr, reason);
}

// The entry without its fragment.
bool Parse(std::string_view raw, URL* out, std::string* reason) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      *reason = "net/url: invalid control character in URL";
      return false;
    }
  }
  if (raw == "*") return true;

  // A scheme is a letter followed by letters, digits, "+", "-" or ".",
  // ended by a colon. Anything else means there is none.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (IsDigit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *reason = "missing protocol scheme";
        return false;
      }
      out->Scheme.assign(raw.substr(0, i));
      for (char& ch : out->Scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  const std::string_view scheme = out->Scheme;

  // The query is not kept.
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return true;  // scheme:opaque, no host
    // A relative reference whose first segment holds a colon would read as
    // a scheme (RFC 3986 section 4.2).
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      *reason = "first path segment in URL cannot contain colon";
      return false;
    }
  }

  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!ParseAuthority(scheme, authority, &out->Host, reason)) return false;
  }
  return Unescape(rest, Mode::kPath, nullptr, reason);
}

}  // namespace

errors::Error ParseURL(std::string_view raw, URL* out) {
  *out = URL{};
  const size_t hash = raw.find('#');
  const std::string_view without_fragment = raw.substr(0, hash);
  std::string reason;
  if (!Parse(without_fragment, out, &reason)) {
    *out = URL{};
    return errors::Errorf("parse {}: {}", utils::Quote(without_fragment), reason);
  }
  if (hash != std::string_view::npos &&
      !Unescape(raw.substr(hash + 1), Mode::kFragment, nullptr, &reason)) {
    *out = URL{};
    return errors::Errorf("parse {}: {}", utils::Quote(raw), reason);
  }
  return {};
}

}  // namespace siteagent::url
