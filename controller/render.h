// The site configuration renderer: a website record becomes the exact text of
// its nginx site file. Pure functions of the record, safe on any thread.
#pragma once

#include <string>

#include "lib/errors/errors.h"
#include "model/website_config.h"

namespace siteagent::controller {

// Rejects a record whose values could change what the site file or a path
// does (directive injection, a certificate outside the certificate
// directory), with an error naming the field and the quoted value:
//   invalid value "a;b" in "server_names": character ";" is not allowed
// Checks the values that reach the file: the last server name, port and
// upstream host part, and the certificate and key names when both are set.
// An upstream that does not parse is left to generateNginxConfig's error.
errors::Error ValidateWebsite(const model::WebsiteConfig& website);

// The site file text, or the upstream URL parser's error (and an empty text).
// Does not validate; callers run ValidateWebsite first.
errors::Error generateNginxConfig(const model::WebsiteConfig& website, std::string* config);

}  // namespace siteagent::controller
