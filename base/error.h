#pragma once

#include <string>
#include <string_view>

namespace base {

// What a caller may branch on. Most failures are kOther; add a code only when some caller needs it.
enum class ErrorCode {
  kOther,
  kNotFound,      // the thing asked for does not exist (a file, a keyring item, a row)
  kUnauthorized,  // the service refused the credentials or token
  kTimeout,       // a deadline ran out
  kCancelled,     // a stop signal ended the operation
  kUnavailable,   // the service could not be reached (connection refused, reset or lost, name not
                  // resolved) or answered that it cannot serve now (5xx, 429): a passing outage
  kConflict,      // the service no longer holds the version a conditional request named (409)
};

// A failure, read outermost-first: "start engine: fetch manifest: connection refused".
// Immutable and cheap enough to copy; each layer adds its phrase once with Wrap.
class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kOther)
      : message_(std::move(message)), code_(code) {}

  // "context: message", with the code kept.
  [[nodiscard]] Error Wrap(std::string_view context) const {
    std::string wrapped;
    wrapped.reserve(context.size() + 2 + message_.size());
    wrapped.append(context).append(": ").append(message_);
    return Error(std::move(wrapped), code_);
  }

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }

 private:
  std::string message_;
  ErrorCode code_;
};

// An operating-system failure in the usual form "op path: reason", the reason in lower case
// ("open /a/b: permission denied"); ENOENT gets kNotFound.
Error SystemError(std::string_view op, std::string_view path, int err);

}  // namespace base
