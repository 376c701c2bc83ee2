#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace errors {

// Error is a failure described by a message text, optionally wrapping the error that caused it.
// Copies share one identity, so a distinguished error can be recognised by is() rather than text.
class Error {
 public:
  explicit Error(std::string message);

  // wrap returns an error whose text is "prefix: " followed by the cause's text; the cause stays
  // attached.
  static Error wrap(std::string_view prefix, Error cause);

  // text is the whole text, the causes included.
  const std::string& text() const { return node_->text; }
  // cause is the wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // is reports whether this error, or any error it wraps, is target itself (not merely equal text).
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// MaybeError is the result of an operation that returns nothing but can fail.
using MaybeError = std::optional<Error>;

// Result is a value next to an error; on failure value holds its zero value.
// Not boost::system::result: callers read the zero value after a failure and get message texts
// with wrapped causes, where that type holds either a value or an error_code.
template <class T>
struct Result {
  T value{};
  MaybeError error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace errors
