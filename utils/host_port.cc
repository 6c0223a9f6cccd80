/*
 * Splits an address by position only: a leading "[" selects the bracketed form, and otherwise
 * exactly one colon must be present.
 */
#include "utils/host_port.h"

#include <algorithm>

namespace siteagent::utils {

std::expected<HostPort, HostPortError> SplitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::kMissingBracket);
    const std::string_view rest = addr.substr(close + 1);
    if (!rest.starts_with(':')) return std::unexpected(HostPortError::kMissingPort);
    return HostPort{addr.substr(1, close - 1), rest.substr(1), true};
  }
  // Counting first rejects an unbracketed IPv6 address such as "::1" before find looks for the
  // single colon.
  if (std::count(addr.begin(), addr.end(), ':') > 1) return std::unexpected(HostPortError::kTooManyColons);
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return std::unexpected(HostPortError::kMissingPort);
  return HostPort{addr.substr(0, colon), addr.substr(colon + 1), false};
}

}  // namespace siteagent::utils
