// The controller connection: dial the management server, open the Subscribe
// stream and serve its events one at a time through the site file store.
// Runs on the calling thread; one connection at a time.
#pragma once

#include <string>

#include "controller/store.h"
#include "lib/errors/errors.h"
#include "utils/cancel.h"

namespace siteagent::controller {

// Runs one connection to its end. No error when the server ended the stream
// cleanly. When `shutdown` is cancelled the stream ends at once, but never
// while an event is being applied: that event finishes (and is answered).
errors::Error Handle(const std::string& mgt_addr, SiteStore* store, utils::CancelToken* shutdown);

}  // namespace siteagent::controller
