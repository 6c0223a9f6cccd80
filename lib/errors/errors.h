// Error values. An Error is either empty (success) or carries a message and
// an optional cause that callers can inspect with Is() or cause(). Errors are
// immutable and cheap to copy; they may be shared between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace siteagent::errors {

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

  // True when this error or one of its causes is `target` itself (identity,
  // not equal text). Sentinels such as EndOfStream() are compared this way.
  bool Is(const Error& target) const;

  // Marks an error as consumed on purpose.
  void IgnoreError() const {}

  friend Error New(std::string message);
  friend Error Annotate(const Error& err, std::string_view msg);

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A plain error whose text is `message`.
Error New(std::string message);

// An error whose text is "<msg>: <err>" and whose cause is `err`.
Error Annotate(const Error& err, std::string_view msg);

// Same as Annotate.
Error Wrap(const Error& err, std::string_view msg);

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
