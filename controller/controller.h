// The controller connection: dial the management server, open the Subscribe
// stream and serve its events through the site file store. A Connection
// (controller/connection.h) owns the call and the thread that reads it
// ahead into a bounded queue; the calling thread applies the events in
// stream order, a run of "website" events that have already arrived as one
// batch (one nginx test and reload), and answers each event in order with
// its own result. One connection at a time. The threads and the order of
// a stop: docs/threads.md.
#pragma once

#include <string>
#include <string_view>

#include <memory>

#include "controller/channel.h"
#include "controller/connection.h"
#include "controller/store.h"
#include "lib/errors/errors.h"
#include "utils/cancel.h"

namespace siteagent::website {
class WebsiteClient;
}  // namespace siteagent::website

namespace siteagent::controller {

// Runs one connection to its end. No error when the server ended the stream
// cleanly. When `shutdown` is cancelled the stream ends at once, but never
// while an event (or a run of website events) is being applied: it finishes
// and is answered. When this side ends the stream (shutdown, a payload that
// does not decode) it half-closes it first and gives the server a second to
// read the answers and end the call, so that no answer sent is lost.
// The dial does not wait: the connection is made when the stream is opened.
// An empty address, one without a port, or TLS files that cannot be read
// fail the dial ("Fail to dial: ..."). A stream that ends with
// ResourceExhausted adds an ERROR line that names mgt_max_message_mib. When
// the stream ends because of shutdown Handle returns no error. `shutdown`
// may be null. The stream is opened on the channel `dialer` keeps (see
// Dialer), which outlives the connection.
errors::Error Handle(Dialer* dialer, const ChannelOptions& channel, SiteStore* store, utils::CancelToken* shutdown);
// The same on a channel of its own.
errors::Error Handle(const ChannelOptions& channel, SiteStore* store, utils::CancelToken* shutdown);
// The same over a plaintext channel with the default settings.
errors::Error Handle(const std::string& mgt_addr, SiteStore* store, utils::CancelToken* shutdown);

// Handle reports the stream and every event to the metrics sink
// (lib/metrics) and its state as the service status (lib/sdnotify:
// "connected to <addr>", "applying <type> ...").
//
// The parts of Handle. Serve opens `stream` and serves it until it ends
// (same results as Handle; `peer` is the address named in the status);
// websiteHandler serves a Subscribe stream opened on `client`.
errors::Error Serve(std::unique_ptr<EventStream> stream, SiteStore* store, utils::CancelToken* shutdown,
                    std::string_view peer = "");
errors::Error websiteHandler(website::WebsiteClient* client, SiteStore* store, utils::CancelToken* shutdown,
                             std::string_view peer = "");

}  // namespace siteagent::controller
