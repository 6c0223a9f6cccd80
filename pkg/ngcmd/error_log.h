// nginx's main error log as the reload confirmation reads it: the size
// before the signal, then the master's own [emerg], [alert] and [crit]
// lines written after it. A log that cannot be read proves nothing, so
// every read here answers "nothing" instead of an error.
//
// LogReader is an interface so that tests can write the log as nginx
// would; FileLogReader reads files and is safe on any thread.
// MasterLogFollower keeps its offset and is not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace siteagent::ngcmd {

class LogReader {
 public:
  virtual ~LogReader() = default;
  // The size of the file; nothing when it cannot be read.
  virtual std::optional<uint64_t> Size(const std::string& path) = 0;
  // The bytes from `offset` to the end (at most a bounded amount); nothing
  // when the file cannot be read.
  virtual std::optional<std::string> ReadFrom(const std::string& path, uint64_t offset) = 0;
};

// Regular files only (a FIFO or device has no size to start from); at most
// 1 MiB per read.
class FileLogReader : public LogReader {
 public:
  std::optional<uint64_t> Size(const std::string& path) override;
  std::optional<std::string> ReadFrom(const std::string& path, uint64_t offset) override;
};

// Follows the lines of process `master` in the log at `path` from `start`
// (its size before the signal). Without a path or a start (the log could
// not be read then), it finds nothing. A log that shrank was rotated or
// truncated and is read from its beginning.
class MasterLogFollower {
 public:
  MasterLogFollower(LogReader* logs, std::string path, std::optional<uint64_t> start, pid_t master);

  // The master's [emerg], [alert] and [crit] lines, whole, written since the
  // last call; only complete lines are taken.
  std::vector<std::string> NewErrors();
  // Whether one of those lines said that the master gave up on its ports
  // ("still could not bind()"): it writes nothing more about this reload.
  bool bind_given_up() const { return bind_given_up_; }

 private:
  LogReader* logs_;  // not owned
  std::string path_;
  bool readable_;
  uint64_t offset_;
  pid_t master_;
  bool bind_given_up_ = false;
};

}  // namespace siteagent::ngcmd
