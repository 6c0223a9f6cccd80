/*
 * Reads the host's processes from /proc. A title comes from cmdline, the parent and start ticks
 * come from the stat text, and the owner comes from the /proc/<pid> directory. ChildrenOf scans
 * every numeric /proc entry and compares parent fields. ChildrenHint reads the kernel's children
 * list instead. Each call reads anew, and a process gone between reads is skipped or gets an empty
 * title.
 */
#include "pkg/ngcmd/process_table.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/ngcmd/master_signal.h"
#include "utils/file.h"
#include "utils/text.h"

namespace siteagent::ngcmd {
namespace {

// The title of process `pid` (its command line, arguments joined by
// blanks); empty when it cannot be read (gone, or a zombie).
std::string ReadTitle(pid_t pid) {
  std::string title;
  if (utils::ReadFile(fmt::format("/proc/{}/cmdline", pid), &title).failed()) return {};
  // /proc separates the arguments with NUL bytes and ends them with one, so each NUL becomes a
  // blank and the trailing blanks are dropped.
  std::replace(title.begin(), title.end(), '\0', ' ');
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title;
}

// The parent pid in the text of /proc/<pid>/stat: "pid (comm) state ppid
// ...", where comm may hold blanks and parentheses.
std::optional<pid_t> ParentInStat(std::string_view stat_text) {
  // rfind takes the last parenthesis, so a ')' inside comm cannot end the field early. In "123 (a
  // b) S 45 6" the ')' is at 8 and the state at 10. The next blank is at 11 and the following one
  // at 14, which yields "45". The size check requires the state and its blank to exist.
  const size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat_text.size()) return std::nullopt;
  const size_t ppid_start = stat_text.find(' ', close + 2);
  if (ppid_start == std::string_view::npos) return std::nullopt;
  const size_t ppid_end = stat_text.find(' ', ppid_start + 1);
  return ParsePid(stat_text.substr(ppid_start + 1, ppid_end - ppid_start - 1));
}

// Field 22 of /proc/<pid>/stat, starttime: clock ticks since boot. Fields
// are counted after the command name, which may hold blanks and
// parentheses.
std::optional<uint64_t> StartTicksInStat(std::string_view stat_text) {
  const size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  // Each round skips the blanks and then one field, covering fields 3 (the state) through 21.
  // Capping at rest.size() turns a short text into an empty rest instead of an out-of-range
  // substr.
  for (int field = 3; field < 22; ++field) {
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    rest = rest.substr(std::min(rest.size(), rest.find(' ')));
  }
  rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
  return utils::ParseDigits(rest.substr(0, rest.find(' ')));
}

std::chrono::nanoseconds ClockNow(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A count of clock ticks since boot, on the wall clock (with today's offset
// between the two clocks).
std::chrono::system_clock::time_point TicksSinceBootToWall(uint64_t ticks) {
  const auto since_boot = static_cast<int64_t>(ticks) * ClockTick();
  // The wall time of boot is the real-time clock minus the boot clock, which also counts time
  // spent suspended.
  const auto boot = ClockNow(CLOCK_REALTIME) - ClockNow(CLOCK_BOOTTIME);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(boot + since_boot));
}

}  // namespace

std::optional<pid_t> ParsePid(std::string_view text) {
  text = utils::TrimSpace(text);
  // More than nine characters is rejected before parsing, so the value always fits a pid_t.
  if (text.size() > 9) return std::nullopt;
  const std::optional<uint64_t> value = utils::ParseDigits(text);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<pid_t>(*value);
}

std::chrono::nanoseconds ClockTick() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure. The fallback of 100 Hz then yields 10ms ticks.
  return std::chrono::nanoseconds(1000000000 / (hz > 0 ? hz : 100));
}

std::optional<std::vector<Process>> ProcessTable::ChildrenHint(pid_t) { return std::nullopt; }

std::optional<std::vector<Process>> ProcProcessTable::ChildrenHint(pid_t pid) {
  std::string list;
  // A missing file, from a gone process or a kernel without the list, gives nothing rather than an
  // empty list. Entries between blanks that do not parse are skipped.
  if (utils::ReadFile(fmt::format("/proc/{}/task/{}/children", pid, pid), &list).failed()) return std::nullopt;
  std::vector<Process> children;
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t end = std::min(rest.size(), rest.find(' '));
    if (std::optional<pid_t> child = ParsePid(rest.substr(0, end))) children.push_back({*child, ReadTitle(*child)});
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  return children;
}

std::optional<std::vector<Process>> ProcProcessTable::ChildrenOf(pid_t pid) {
  struct stat st {};
  // This stat tells a missing pid (nothing) apart from one with no children (an empty list). A
  // /proc that cannot be opened also yields the empty list.
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  std::vector<Process> children;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return children;
  std::string stat_text;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(proc.get());
    if (e == nullptr) break;
    // Entries such as "self" are not pids. A process whose stat cannot be read, for example
    // because it exited mid-scan, is skipped.
    const std::optional<pid_t> child = ParsePid(e->d_name);
    if (!child) continue;
    if (utils::ReadFile(fmt::format("/proc/{}/stat", *child), &stat_text).failed()) continue;
    if (ParentInStat(stat_text) != pid) continue;
    children.push_back({*child, ReadTitle(*child)});
  }
  return children;
}

std::optional<ProcessInfo> ProcProcessTable::Describe(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}", pid);
  struct stat st {};
  std::string stat_text;
  if (::stat(dir.c_str(), &st) != 0 || utils::ReadFile(dir + "/stat", &stat_text).failed()) return std::nullopt;
  const std::optional<uint64_t> ticks = StartTicksInStat(stat_text);
  if (!ticks) return std::nullopt;
  return ProcessInfo{.uid = st.st_uid, .title = ReadTitle(pid), .started = TicksSinceBootToWall(*ticks)};
}

std::expected<std::unique_ptr<ProcessHandle>, errors::Error> ProcProcessTable::Open(pid_t pid) {
  return OpenPidfd(pid);
}

}  // namespace siteagent::ngcmd
