/*
 * Sends systemd state changes (ready, status, timeout extension, stopping) through sd_notify. Each
 * carries a STATUS= line cleaned by StatusLine: one line, blanks collapsed, at most 200 bytes.
 */
#include "lib/sdnotify/sdnotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace siteagent::sdnotify {
namespace {

constexpr size_t kMaxStatus = 200;

void Send(std::string_view head, std::string_view status) {
  const std::string message = std::string(head) + "STATUS=" + StatusLine(status);
  (void)::sd_notify(0, message.c_str());
}

}  // namespace

std::string StatusLine(std::string_view text) {
  std::string line;
  line.reserve(std::min(text.size(), kMaxStatus));
  for (char c : text) {
    // Null bytes become blanks too, so c_str in Send does not cut the message short.
    if (c == '\n' || c == '\r' || c == '\t' || c == '\0') c = ' ';
    // Skips leading blanks and every blank that follows another.
    if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
    line.push_back(c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() > kMaxStatus) {
    // Leaves room for "...": 250 ASCII bytes become 197 plus "...", 200 in all. Stepping back over
    // 10xxxxxx continuation bytes keeps a multibyte character whole.
    size_t cut = kMaxStatus - 3;
    // Do not split a UTF-8 sequence: back up to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += "...";
  }
  return line;
}

void Ready(std::string_view status) { Send("READY=1\n", status); }

void Status(std::string_view text) { Send("", text); }

void ExtendTimeout(std::chrono::microseconds us, std::string_view status) {
  // Example: 30 s gives "EXTEND_TIMEOUT_USEC=30000000\n" before the status.
  Send("EXTEND_TIMEOUT_USEC=" + std::to_string(us.count()) + "\n", status);
}

void Stopping(std::string_view status) { Send("STOPPING=1\n", status); }

}  // namespace siteagent::sdnotify
