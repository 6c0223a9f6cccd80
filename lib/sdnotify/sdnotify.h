// systemd's service notification: READY=1 once start-up is done, STATUS=
// lines that `systemctl status` shows, STOPPING=1 at shutdown. Messages go
// through libsystemd's sd_notify to the socket named by $NOTIFY_SOCKET;
// outside systemd (no such variable) every call does nothing.
//
// Thread-safe (each call sends one datagram); failures are ignored, as a
// status line is never worth stopping the daemon for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace siteagent::sdnotify {

// The STATUS= value for `text`: one line (line breaks and tabs become
// blanks, runs of blanks one blank) of at most 200 bytes, cut at a
// character boundary with "..." when longer.
std::string StatusLine(std::string_view text);

// "READY=1" with "STATUS=<text>".
void Ready(std::string_view status);
// "STATUS=<text>".
void Status(std::string_view text);
// "EXTEND_TIMEOUT_USEC=<us>" with "STATUS=<text>": start-up (or a stop) may
// take `us` more microseconds from now.
void ExtendTimeout(std::chrono::microseconds us, std::string_view status);
// "STOPPING=1" with "STATUS=<text>".
void Stopping(std::string_view status);

}  // namespace siteagent::sdnotify
