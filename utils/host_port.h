// "host:port" as the agent's addresses are written: "10.0.0.5:9002",
// "mgt.example:9002", ":9100" (no host), "[fd00::5]:9002" (an IPv6 address
// in brackets). The split only finds the parts; what a host or port may be
// (a name, an address, a number in range) is the caller's to decide, and so
// are the texts of its errors. Pure, safe on any thread.
#pragma once

#include <expected>
#include <string_view>

namespace siteagent::utils {

struct HostPort {
  std::string_view host;   // without the brackets; may be empty
  std::string_view port;   // after the colon; may be empty ("host:")
  bool bracketed = false;  // the host was in brackets
};

enum class HostPortError {
  kMissingPort,     // no colon after the host (or after its "]")
  kTooManyColons,   // more than one colon outside brackets
  kMissingBracket,  // "[" without "]"
};

// Splits `addr`. A host in brackets ends at the first "]", and the port is
// everything after the colon that must follow it; a host without brackets
// holds no colon.
std::expected<HostPort, HostPortError> SplitHostPort(std::string_view addr);

}  // namespace siteagent::utils
