// Named loggers. A process-wide registry hands out one Logger per name; every
// line, whatever its logger, level or recorded output, is written to standard
// error by one shared line writer as
//   "2026/12/16 20:31:07 [name] [LEVEL] message\n"
// in a single write(2); a line longer than 64 KiB is written in blocks of
// that size as it is formatted, with no other line between them.
// Thread-safe: lines of different threads never mix.
// Lock order: registry lock, a logger's lock, the line writer's lock.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace siteagent::log {

using Level = int;
inline constexpr Level PanicLevel = 0;
inline constexpr Level FatalLevel = 1;
inline constexpr Level ErrorLevel = 2;
inline constexpr Level WarnLevel = 3;
inline constexpr Level InfoLevel = 4;
inline constexpr Level DebugLevel = 5;
inline constexpr Level TraceLevel = 6;

// The level named `s` ("panic" ... "trace", "warning" too), or InfoLevel and
// the error "unknown level: <s>".
errors::Error ParseLevel(std::string_view s, Level* level);

// Formats values joined by single blanks inside square brackets, the way the
// plain methods print their argument list.
template <typename... Args>
std::string ListForm(const Args&... args) {
  std::string out = "[";
  bool first = true;
  ((out += (first ? "" : " "), out += fmt::format("{}", args), first = false), ...);
  out += "]";
  return out;
}

// Text received from outside, for a log line: "{}" prints it with every
// control character but the tab escaped ("\n", "\r", "\t" stays, others
// as "\x1b"), so that it cannot start a line of its own or move a
// terminal's cursor. Text without them prints as it is. Holds a view: use
// it within the statement that logs it.
struct Escaped {
  std::string_view text;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  // The recorded level and output; they do not filter or redirect lines.
  Level level() const;
  int output_fd() const;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) { WriteFormatted("DEBUG", f, a...); }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) { WriteFormatted("INFO", f, a...); }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) { WriteFormatted("WARN", f, a...); }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) { WriteFormatted("ERROR", f, a...); }

  template <typename... Args>
  void Info(const Args&... a) { Write("INFO", ListForm(a...)); }
  template <typename... Args>
  void Warn(const Args&... a) { Write("WARN", ListForm(a...)); }
  template <typename... Args>
  void Error(const Args&... a) { Write("ERROR", ListForm(a...)); }
  // Writes the line, then ends the process with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalln(const Args&... a) { FatalLine(ListForm(a...)); }

  // Writes one line with the given level word and message.
  void Write(std::string_view level_word, std::string_view message);

 private:
  friend void SetLevel(Level);
  friend void SetOutput(int);
  [[noreturn]] void FatalLine(std::string_view message);
  template <typename... Args>
  void WriteFormatted(std::string_view level_word, fmt::string_view f, const Args&... a) {
    WriteFormattedArgs(level_word, f, fmt::make_format_args(a...));
  }
  // Formats the message straight into the output, a block at a time: a
  // message as large as a whole event's payload is never held as a string.
  void WriteFormattedArgs(std::string_view level_word, fmt::string_view f, fmt::format_args args);

  const std::string name_;
  std::mutex mu_;                 // serialises this logger's lines
  // Guarded by the registry lock.
  Level level_ = InfoLevel;
  int output_fd_ = 2;
};

// The logger registered under `name`, created on first request. Loggers live
// for the life of the process.
Logger* GetLogger(const std::string& name);

// Records a level / an output in every registered logger.
void SetLevel(Level level);
void SetOutput(int fd);

// Formats a whole output line (without writing it); exposed for tests.
std::string FormatLine(std::string_view name, std::string_view level_word, std::string_view message);

}  // namespace siteagent::log

template <>
struct fmt::formatter<siteagent::log::Escaped> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const siteagent::log::Escaped& e, Ctx& ctx) const {
    auto out = ctx.out();
    std::string_view rest = e.text;
    // Runs of plain bytes are copied whole.
    while (!rest.empty()) {
      size_t run = 0;
      while (run < rest.size() && !NeedsEscape(static_cast<unsigned char>(rest[run]))) ++run;
      out = std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(run), out);
      if (run == rest.size()) break;
      const auto c = static_cast<unsigned char>(rest[run]);
      if (c == '\n') {
        out = fmt::format_to(out, "\\n");
      } else if (c == '\r') {
        out = fmt::format_to(out, "\\r");
      } else {
        out = fmt::format_to(out, "\\x{:02x}", c);
      }
      rest.remove_prefix(run + 1);
    }
    return out;
  }
  static constexpr bool NeedsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
};
