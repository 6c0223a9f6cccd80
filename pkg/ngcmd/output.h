// What nginx prints, line by line: the level of each line ("nginx: [warn]
// ..." before nginx's error log is open, "2026/12/16 20:34:35 [emerg]
// 123#123: ..." from the error log), the pid that wrote it, and the verdict
// on the output of `nginx -s reload`. Pure functions over text; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace siteagent::ngcmd {

// nginx's log levels, most severe last; kNone for a line without one.
enum class NginxLevel { kNone, kDebug, kInfo, kNotice, kWarn, kError, kCrit, kAlert, kEmerg };

struct NginxLine {
  NginxLevel level = NginxLevel::kNone;
  pid_t pid = 0;            // "<pid>#<tid>:" of an error log line; 0 when absent
  std::string_view text;    // the whole line, without its line feed
  // "[emerg] ... still could not bind()": the master gave up on its
  // listening ports (after five attempts, half a second apart).
  bool bind_given_up = false;
};

// One line (without its line feed).
NginxLine ParseNginxLine(std::string_view line);

// Every line of `out`, split at line feeds; text after the last line feed is
// a line of its own, an empty text has no lines.
std::vector<NginxLine> ParseNginxOutput(std::string_view out);

// The verdict on what `nginx -s reload` printed (its exit status aside): it
// fails on a line at [error] or above and on a line without a level (an
// empty line included); lines at [warn] are kept as warnings; [notice],
// [info] and [debug] lines are ignored. The warnings point into `out`.
struct ReloadOutput {
  bool failed = false;
  std::vector<std::string_view> warnings;
};
ReloadOutput ClassifyReloadOutput(std::string_view out);

}  // namespace siteagent::ngcmd
