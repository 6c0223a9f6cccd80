// Error values. An Error is either empty (success) or carries a message, a
// kind with an optional code, and an optional cause that callers can inspect
// with Is() or cause(). The message is for people; a caller that decides
// on an error asks its kind() and code(), never its text. Errors are
// immutable and cheap to copy; they may be shared between threads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace siteagent::errors {

// What a failure was, as far as a caller decides on it. Wrap keeps the kind
// and code of the error it wraps.
enum class Kind : uint8_t {
  kOther,       // nothing a caller tells apart
  kNotStarted,  // a program could not be started: it never ran
  kExited,      // a program exited with a non-zero status; code() is the status
  kSignalled,   // a program was ended by a signal; code() is the signal number
  kTimedOut,    // a program was killed when its time limit passed
  kStopped,     // a program was killed, or not started, because the daemon stops
  kRpc,         // a gRPC call failed; code() is its grpc::StatusCode
  // nginx's reload, as far as the reload signal goes:
  kNoMaster,       // no master process to signal (pid file missing, empty or naming no process)
  kNotMaster,      // the pid file's process is not nginx's master: nothing was signalled
  kNotConfirmed,   // a signal may have gone out, but no new worker generation was seen
  kMasterRefused,  // the master refused the configuration: its own [emerg]/[alert]/[crit] lines
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // True when this value is a failure.
  bool failed() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return failed(); }

  // The message text; empty for success.
  const std::string& message() const;
  // The kept cause, or an empty error.
  Error cause() const;
  // The kind (kOther for success) and its code (0 unless the kind has one).
  Kind kind() const;
  int code() const;

  // True when this error or one of its causes is `target` itself (identity,
  // not equal text). Sentinels such as EndOfStream() are compared this way.
  bool Is(const Error& target) const;

  // Marks an error as consumed on purpose.
  void IgnoreError() const {}

  friend Error New(Kind kind, std::string message, int code);
  friend Error Wrap(const Error& err, std::string_view msg);
  friend Error WithKind(const Error& err, Kind kind, int code);

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    Kind kind = Kind::kOther;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A plain error (kind kOther) whose text is `message`.
Error New(std::string message);

// An error of `kind` whose text is `message`.
Error New(Kind kind, std::string message, int code = 0);

// An error whose text is "<msg>: <err>", whose cause is `err` and whose
// kind and code are those of `err`.
Error Wrap(const Error& err, std::string_view msg);

// `err` with the same text, recognised as `kind`; its cause is `err`.
// Success stays success.
Error WithKind(const Error& err, Kind kind, int code = 0);

// A plain error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// An error for a failed system call: "<op> <path>: <strerror(errnum)>", the
// description in lower case as the system tools print it.
Error FromErrno(std::string_view op, std::string_view path, int errnum);

// The errno text of `errnum` with a lower-case first letter.
std::string ErrnoText(int errnum);

}  // namespace siteagent::errors

// "{}" prints an error's message.
template <>
struct fmt::formatter<siteagent::errors::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const siteagent::errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
