/*
 * Implements Error over a shared, immutable Rep. Each constructor allocates a new Rep whose cause
 * points at the Rep it wraps, so errors form a chain that Is() walks by pointer. Every accessor
 * returns a default (empty text, kOther, 0) for the empty error.
 */
#include "lib/errors/errors.h"

#include <cctype>
#include <cstring>

namespace siteagent::errors {

const std::string& Error::message() const {
  // A function-local static lets success return a reference that never dangles.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

Kind Error::kind() const { return rep_ ? rep_->kind : Kind::kOther; }

int Error::code() const { return rep_ ? rep_->code : 0; }

bool Error::Is(const Error& target) const {
  // Compares Rep addresses along the cause chain, so two errors with equal text but separate New()
  // calls never match.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  // Reached for an empty receiver: two empty errors count as the same, while an empty receiver
  // never matches a failure.
  return rep_ == target.rep_;
}

Error New(std::string message) { return New(Kind::kOther, std::move(message)); }

Error New(Kind kind, std::string message, int code) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(message), nullptr, kind, code}));
}

Error Wrap(const Error& err, std::string_view msg) {
  return Error(std::make_shared<const Error::Rep>(
      Error::Rep{fmt::format("{}: {}", msg, err.message()), err.rep_, err.kind(), err.code()}));
}

Error WithKind(const Error& err, Kind kind, int code) {
  // Returning early keeps success empty instead of wrapping a null Rep.
  if (err.ok()) return err;
  return Error(std::make_shared<const Error::Rep>(Error::Rep{err.message(), err.rep_, kind, code}));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Only the first byte is lowered, e.g. "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error FromErrno(std::string_view op, std::string_view path, int errnum) {
  // For ("open", "/nope", ENOENT) this yields "open /nope: no such file or directory".
  return New(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

}  // namespace siteagent::errors
