// Error values. Every operation that can fail returns Result<T> or Status; nothing throws across a module
// boundary. An Error carries its full text and, when it wraps another, the cause, so callers can match an
// identity (Is) through any number of wraps while users see one line: "context: cause text".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A distinguishable error identity. Declare one as a constant and compare with Is().
struct ErrorKind {
  const char* Name;
};

class Error {
 public:
  explicit Error(std::string text, const ErrorKind* kind = nullptr) : text_(std::move(text)), kind_(kind) {}
  // An error of a declared identity whose text is the identity's name.
  static Error Of(const ErrorKind& kind) { return Error(kind.Name, &kind); }

  const std::string& text() const { return text_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  friend Error Wrap(std::string_view context, Error cause);

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// "context: <cause text>", keeping the cause reachable for Is().
Error Wrap(std::string_view context, Error cause);

// True when err, or any error it wraps, has the given identity.
bool Is(const Error& err, const ErrorKind& kind);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error::Of(kind)); }
inline std::unexpected<Error> FailWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Wrap(context, std::move(cause)));
}

// Identities shared across modules.
inline constexpr ErrorKind kNotExist{"file does not exist"};
inline constexpr ErrorKind kTimedOut{"timed out"};

}  // namespace base
