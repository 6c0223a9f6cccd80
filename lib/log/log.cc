/*
 * Keeps a process-wide registry of named loggers and writes each of their lines to standard error,
 * led by a timestamp, the logger name and a level word. Prebuilt messages go as one string through
 * FormatLine and WriteLine. Formatted messages stream through LineBlocks, which fmt fills a byte
 * at a time and which writes every 64 KiB. Both paths hold the logger's lock and then the writer's
 * lock for the whole line. Level and output are only recorded, under the registry lock.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>

#include "utils/fd.h"

namespace siteagent::log {
namespace {

std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::unique_ptr<Logger>>& Registry() {
  // The map is never deleted, so Logger pointers already handed out stay valid while static
  // objects are destroyed at exit.
  static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>>();
  return *loggers;
}

// The start of a line, up to its message, with room reserved for `more`
// bytes after it.
std::string LineStart(std::string_view name, std::string_view level_word, size_t more) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  std::string line;
  // "2026/12/16 20:31:07 [" "] [" "] "
  line.reserve(19 + name.size() + level_word.size() + 7 + more);
  fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} [{}] [{}] ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, name, level_word);
  return line;
}

// The standard line writer's lock: one line at a time, failures ignored.
std::mutex& WriterMu() {
  static std::mutex mu;
  return mu;
}

void WriteLine(const std::string& line) {
  std::lock_guard lock(WriterMu());
  (void)utils::WriteFull(STDERR_FILENO, line);
}

// Where a formatted line goes: a block that is written out whenever it
// fills, and at the end of the line. The caller holds the writer's lock.
class LineBlocks {
 public:
  static constexpr size_t kBlockSize = 64 << 10;

  explicit LineBlocks(std::string start) : block_(std::move(start)) { block_.reserve(kBlockSize); }

  void Put(char c) {
    block_.push_back(c);
    // A 300 KiB message therefore leaves in several 64 KiB writes, and the caller keeps the
    // writer's lock between them.
    if (block_.size() >= kBlockSize) Flush();
  }
  void Flush() {
    (void)utils::WriteFull(STDERR_FILENO, block_);
    block_.clear();
  }

  // The output iterator that fmt writes the message through.
  class Iterator {
   public:
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    explicit Iterator(LineBlocks* blocks) : blocks_(blocks) {}
    // Dereference and increment return the iterator itself, so every assignment fmt makes through
    // it lands in Put.
    Iterator& operator*() { return *this; }
    Iterator& operator=(char c) {
      blocks_->Put(c);
      return *this;
    }
    Iterator& operator++() { return *this; }
    Iterator operator++(int) { return *this; }

   private:
    LineBlocks* blocks_;
  };

 private:
  std::string block_;
};

}  // namespace

errors::Error ParseLevel(std::string_view s, Level* level) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", PanicLevel}, {"fatal", FatalLevel}, {"error", ErrorLevel}, {"warn", WarnLevel},
      {"warning", WarnLevel}, {"info", InfoLevel},  {"debug", DebugLevel}, {"trace", TraceLevel}};
  for (const auto& [name, value] : kNames) {
    // Matching is exact and case-sensitive, so "WARN" and "Info" are unknown.
    if (s == name) {
      *level = value;
      return {};
    }
  }
  *level = InfoLevel;
  return errors::Errorf("unknown level: {}", s);
}

std::string FormatLine(std::string_view name, std::string_view level_word, std::string_view message) {
  // Reserves room for the message and the newline so the line is built without regrowing.
  std::string line = LineStart(name, level_word, message.size() + 1);
  line += message;
  line += '\n';
  return line;
}

Level Logger::level() const {
  std::lock_guard lock(RegistryMu());
  return level_;
}

int Logger::output_fd() const {
  std::lock_guard lock(RegistryMu());
  return output_fd_;
}

void Logger::Write(std::string_view level_word, std::string_view message) {
  std::lock_guard lock(mu_);
  WriteLine(FormatLine(name_, level_word, message));
}

void Logger::WriteFormattedArgs(std::string_view level_word, fmt::string_view f, fmt::format_args args) {
  std::lock_guard lock(mu_);
  // Taken after the logger's lock, as Write does through WriteLine, and held across every block so
  // that no other line lands between them.
  std::lock_guard writer(WriterMu());
  LineBlocks blocks(LineStart(name_, level_word, 0));
  fmt::vformat_to(LineBlocks::Iterator(&blocks), f, args);
  blocks.Put('\n');
  blocks.Flush();
}

void Logger::FatalLine(std::string_view message) {
  Write("FATAL", message);
  // _Exit skips exit handlers and static destructors. The line has already been handed to the
  // writer before this.
  std::_Exit(1);
}

Logger* GetLogger(const std::string& name) {
  std::lock_guard lock(RegistryMu());
  // operator[] inserts an empty slot on the first lookup of a name, which is then filled; later
  // lookups return the same Logger.
  auto& slot = Registry()[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return slot.get();
}

void SetLevel(Level level) {
  std::lock_guard lock(RegistryMu());
  // Only loggers registered so far change. A logger created later starts at InfoLevel and fd 2.
  for (auto& [name, logger] : Registry()) logger->level_ = level;
}

void SetOutput(int fd) {
  std::lock_guard lock(RegistryMu());
  for (auto& [name, logger] : Registry()) logger->output_fd_ = fd;
}

}  // namespace siteagent::log
