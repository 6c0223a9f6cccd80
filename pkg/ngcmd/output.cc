/*
 * Parses nginx's console and error-log lines. A line is checked for an "nginx: " prefix or a
 * 20-character timestamp, then for a bracketed level tag; a timestamped line with a level also
 * yields the pid from its "pid#tid: " field. ParseNginxOutput splits output into parsed lines.
 * ClassifyReloadOutput walks the same lines without storing them, collecting [warn] lines and
 * marking failure on any line at error or above, or on any line without a level.
 */
#include "pkg/ngcmd/output.h"

#include <array>
#include <charconv>
#include <system_error>
#include <utility>

#include "utils/text.h"

namespace siteagent::ngcmd {
namespace {

using utils::IsDigits;

// "2026/12/16 20:34:35 " as nginx's error log starts its lines.
bool HasLogTimestamp(std::string_view line) {
  // Exactly the 20 characters "NNNN/NN/NN NN:NN:NN " that ParseNginxLine removes; only the digit
  // positions and separators are checked.
  if (line.size() < 20) return false;
  return IsDigits(line.substr(0, 4)) && line[4] == '/' && IsDigits(line.substr(5, 2)) && line[7] == '/' &&
         IsDigits(line.substr(8, 2)) && line[10] == ' ' && IsDigits(line.substr(11, 2)) && line[13] == ':' &&
         IsDigits(line.substr(14, 2)) && line[16] == ':' && IsDigits(line.substr(17, 2)) && line[19] == ' ';
}

// "[warn] " and the like at the start of rest; kNone otherwise.
NginxLevel LevelTag(std::string_view* rest) {
  static constexpr std::array<std::pair<std::string_view, NginxLevel>, 8> kTags{{
      {"[emerg] ", NginxLevel::kEmerg},
      {"[alert] ", NginxLevel::kAlert},
      {"[crit] ", NginxLevel::kCrit},
      {"[error] ", NginxLevel::kError},
      {"[warn] ", NginxLevel::kWarn},
      {"[notice] ", NginxLevel::kNotice},
      {"[info] ", NginxLevel::kInfo},
      {"[debug] ", NginxLevel::kDebug},
  }};
  // Each tag includes its trailing space and must begin rest, so "[warn]x", or a tag later in the
  // line, gives kNone.
  for (const auto& [tag, level] : kTags) {
    if (rest->starts_with(tag)) {
      rest->remove_prefix(tag.size());
      return level;
    }
  }
  return NginxLevel::kNone;
}

// "<pid>#<tid>: " at the start of rest: the pid, or 0.
pid_t LogPid(std::string_view rest) {
  const size_t hash = rest.find('#');
  // The '#' must come within the first 11 characters, after digits; for "14256#14256: signal…"
  // this gives 14256.
  if (hash == std::string_view::npos || hash > 10 || !IsDigits(rest.substr(0, hash))) return 0;
  const size_t colon = rest.find(": ", hash);
  if (colon == std::string_view::npos || !IsDigits(rest.substr(hash + 1, colon - hash - 1))) return 0;
  pid_t pid = 0;
  const std::string_view digits = rest.substr(0, hash);
  // A number past what a pid can hold is no pid.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc()) return 0;
  return pid;
}

}  // namespace

NginxLine ParseNginxLine(std::string_view line) {
  NginxLine parsed;
  parsed.text = line;
  std::string_view rest = line;
  // Console lines carry no "pid#tid" field, so pid stays 0 for them.
  if (rest.starts_with("nginx: ")) {
    rest.remove_prefix(7);
    parsed.level = LevelTag(&rest);
  } else if (HasLogTimestamp(rest)) {
    rest.remove_prefix(20);
    parsed.level = LevelTag(&rest);
    if (parsed.level != NginxLevel::kNone) parsed.pid = LogPid(rest);
  }
  // Set only for an [emerg] line whose remaining text ends with "still could not bind()".
  parsed.bind_given_up = parsed.level == NginxLevel::kEmerg && rest.ends_with("still could not bind()");
  return parsed;
}

std::vector<NginxLine> ParseNginxOutput(std::string_view out) {
  std::vector<NginxLine> lines;
  // A last line without '\n' is still parsed, a trailing '\n' adds no empty line, and "\n" alone
  // yields one empty line.
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    lines.push_back(ParseNginxLine(out.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}

ReloadOutput ClassifyReloadOutput(std::string_view out) {
  ReloadOutput verdict;
  // Line by line, without a list of them all: a test of many sites can
  // print a warning for each.
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const NginxLine line = ParseNginxLine(out.substr(0, nl));
    // When there is no newline, the whole rest was the last line, so the loop ends.
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    switch (line.level) {
      case NginxLevel::kDebug:
      case NginxLevel::kInfo:
      case NginxLevel::kNotice:
        break;
      case NginxLevel::kWarn:
        verdict.warnings.emplace_back(line.text);
        break;
      // Text that nginx did not tag with a level counts as a failure, the same as [error] and
      // above.
      case NginxLevel::kNone:
      case NginxLevel::kError:
      case NginxLevel::kCrit:
      case NginxLevel::kAlert:
      case NginxLevel::kEmerg:
        verdict.failed = true;
        break;
    }
  }
  return verdict;
}

}  // namespace siteagent::ngcmd
