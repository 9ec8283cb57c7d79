// Errors as values: a shared immutable chain of causes, user-facing messages and fixed errors
// that callers recognise by identity.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trovane {

class Error {
 public:
  // A plain error whose whole text is `text`.
  explicit Error(std::string text);

  // The whole text: for a user error its message, ": " and the cause; otherwise as built.
  const std::string& text() const { return node_->text; }
  // The next error in the chain.
  std::optional<Error> cause() const {
    return node_->cause ? std::optional<Error>(Error(node_->cause)) : std::nullopt;
  }
  // Set only on user errors: the message meant for the user.
  const std::string* userMessage() const { return node_->user ? &node_->msg : nullptr; }
  // The operating-system call and code of an OS failure, when known.
  std::string_view api() const { return node_->api; }
  long code() const { return node_->code; }

  // Same node: fixed errors are compared this way.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::string msg;
    std::shared_ptr<const Node> cause;
    bool user = false;
    std::string api;
    long code = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error make(std::string text, std::string msg, const std::optional<Error>& cause, bool user,
                    std::string_view api = {}, long code = 0);
  std::shared_ptr<const Node> node_;

  friend Error UserError(std::string msg, std::optional<Error> cause);
  friend Error Wrapped(std::string text, Error cause);
  friend Error OSError(std::string_view api, long code, std::string text);
};

// A value or the error that kept it from being made. Dropping one unread is a compile error
// (-Werror=unused-result): a failure must be handled, passed on, or ignored in plain sight with
// ignoreError() and a comment saying why.
template <typename T>
class [[nodiscard]] ErrorOr : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;

  // Deliberately drops the result; say why beside the call.
  void ignoreError() const {}
};
using Status = ErrorOr<void>;

// A user error: `msg` is Russian, starts with a lower-case letter and says what to do.
Error UserError(std::string msg, std::optional<Error> cause = std::nullopt);
// An error whose text already contains the cause's text in its place ("...: %w" forms);
// the cause stays attached for `Is` and `Short`.
Error Wrapped(std::string text, Error cause);
// "prefix: cause" with the cause attached.
Error Wrap(std::string_view prefix, Error cause);
// A failed operating-system call; `text` is the system's own description.
Error OSError(std::string_view api, long code, std::string text);

// Whether `target` (compared by identity) is `err` or one of its causes.
bool Is(const Error& err, const Error& target);
// The message of the outermost user error in the chain, else the whole text.
std::string Short(const Error& err);

// Fixed errors shared by the whole program.
const Error& ErrCancelled();         // the run was cancelled
const Error& ErrDeadlineExceeded();  // a time limit ran out
const Error& ErrNotExist();          // a file or key does not exist

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace trovane

// Propagates the error of an ErrorOr/Status expression, else yields its value.
#define TRY(...)                                                              \
  ({                                                                          \
    auto&& try_result_ = (__VA_ARGS__);                                       \
    if (!try_result_) return ::trovane::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })
