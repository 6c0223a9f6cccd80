// Upstream URL parsing for the site configuration renderer: an upstream entry
// is read as an RFC 3986 URI reference and yields its scheme (lower case) and
// its host part (host with port, user information dropped). The outcomes and
// error texts are the ones management servers already know for these
// entries: `parse "<entry>": <reason>`. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace siteagent::url {

struct URL {
  std::string Scheme;  // lower case; empty when the entry names none
  std::string Host;    // host and port, percent escapes decoded; may be empty
};

// Parses `raw` into *out. Path, query and fragment are checked for valid
// percent escapes but not kept.
errors::Error ParseURL(std::string_view raw, URL* out);

}  // namespace siteagent::url
