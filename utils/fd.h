// UniqueFd owns one file descriptor and closes it when it goes away; OpenRetry,
// ReadFull and WriteFull wrap open(2), read(2) and write(2). UniqueFd is not
// thread-safe: move it, don't share it. The functions are safe on any thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/errors.h"

namespace siteagent::utils {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // close(2) is not retried on EINTR on Linux
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// open(2) of path with flags | O_CLOEXEC, retried on EINTR. Returns the new
// descriptor, or -1 with errno set.
inline int OpenRetry(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads what is left of fd, to its end, into *content (replacing what it
// held), retrying EINTR. The error names `path`: "read <path>: <reason>".
inline errors::Error ReadFull(int fd, std::string_view path, std::string* content) {
  content->clear();
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno("read", path, errno);
    }
    if (n == 0) return {};
    content->append(buf, static_cast<size_t>(n));
  }
}

// Writes all of data to fd, retrying short writes and EINTR. The error
// names `path` when given: "write <path>: <reason>", else "write: <reason>"
// (a write that makes no progress gives EIO's reason rather than spin).
inline errors::Error WriteFull(int fd, std::string_view data, std::string_view path = {}) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return path.empty() ? errors::New("write: " + errors::ErrnoText(err)) : errors::FromErrno("write", path, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace siteagent::utils
