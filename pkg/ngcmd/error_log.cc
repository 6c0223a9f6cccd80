/*
 * Reads nginx's error log from a byte offset and picks out the master's own serious lines written
 * since then. FileLogReader supplies a regular file's size and the bytes after an offset. On each
 * NewErrors call, MasterLogFollower asks for the size, then for the bytes from its offset. It
 * moves the offset only past the last newline and remembers once any taken line reported a
 * given-up bind.
 */
#include "pkg/ngcmd/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "pkg/ngcmd/output.h"
#include "utils/fd.h"

namespace siteagent::ngcmd {
namespace {

// The most of an error log read after one signal.
constexpr size_t kMaxLogRead = 1 << 20;

}  // namespace

std::optional<uint64_t> FileLogReader::Size(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to a regular file passes, while a directory or FIFO gives
  // nothing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> FileLogReader::ReadFrom(const std::string& path, uint64_t offset) {
  utils::UniqueFd fd(utils::OpenRetry(path, O_RDONLY));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[16384];
  off_t at = static_cast<off_t>(offset);
  // The cap is checked only before each read, so the result can pass kMaxLogRead by up to 16383
  // bytes.
  while (out.size() < kMaxLogRead) {
    ssize_t n = ::pread(fd.get(), buf, sizeof(buf), at);
    // An interrupted pread is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

MasterLogFollower::MasterLogFollower(LogReader* logs, std::string path, std::optional<uint64_t> start,
                                     pid_t master)
    : logs_(logs),
      path_(std::move(path)),
      readable_(!path_.empty() && start.has_value()),
      offset_(start.value_or(0)),
      master_(master) {}

std::vector<std::string> MasterLogFollower::NewErrors() {
  std::vector<std::string> lines;
  if (!readable_) return lines;
  auto size = logs_->Size(path_);
  if (!size) return lines;
  // For example, with an offset of 500 and a file of 40 bytes now, reading starts again at 0.
  if (*size < offset_) offset_ = 0;  // rotated or truncated: a new file
  auto text = logs_->ReadFrom(path_, offset_);
  if (!text) return lines;
  const size_t complete = text->rfind('\n');
  if (complete == std::string::npos) return lines;
  // With text "a\nbc", complete is 1 and the offset moves by 2, so "bc" is read again once its
  // newline arrives.
  offset_ += complete + 1;
  for (const NginxLine& line : ParseNginxOutput(std::string_view(*text).substr(0, complete + 1))) {
    if (line.pid != master_) continue;
    if (line.level == NginxLevel::kEmerg || line.level == NginxLevel::kAlert || line.level == NginxLevel::kCrit) {
      lines.emplace_back(line.text);
      // The flag is never reset, so it stays set for all later calls.
      if (line.bind_given_up) bind_given_up_ = true;
    }
  }
  return lines;
}

}  // namespace siteagent::ngcmd
