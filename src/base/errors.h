// Error values. Nothing in the bridge reports failure by throwing: functions
// return `Result<T>` (std::expected<T, Error>) or `Status`, and none of
// these, nor an `Error`, may be dropped unread: the build fails on it.
//
// Kinds of Error:
//   - coded (`Error::code("camera_auth")`): the message is the code itself;
//     two coded errors are equal when their texts are equal;
//   - cloud (`Error::api(status, type, detail)`): a reply with status >= 300,
//     message "%d %s: %s" with type and detail passed through logSafe
//     (text.h: at most 200 characters each, one line); `apiErrType` reads
//     its type, `apiType()`/`apiDetail()` give both whole;
//   - plain (`Error::msg`), and wrapped (`Error::wrap`), which carries a cause;
//   - the two context endings, `canceled()` and `deadlineExceeded()`.
// Errors are immutable and cheap to copy; safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nb {

class [[nodiscard]] Error {
 public:
  enum class Kind { Plain, Code, API, Canceled, Deadline };

  // errString: a coded error whose message is its text.
  static Error code(std::string text);
  static Error msg(std::string text);
  // A new error whose message is `message` and whose cause is `cause`.
  static Error wrap(std::string message, Error cause);
  // prefix + cause.message(), cause kept ("prefix: %w").
  static Error wrapPrefix(std::string_view prefix, const Error& cause);
  static Error api(int status, std::string type, std::string detail);
  static Error canceled();          // "context canceled"
  static Error deadlineExceeded();  // "context deadline exceeded"

  Kind kind() const { return p_->kind; }
  const std::string& message() const { return p_->message; }
  // The code text of a coded error; empty for every other kind.
  std::string_view code() const;
  bool isCode(std::string_view code) const { return p_->kind == Kind::Code && p_->message == code; }
  bool isAPI() const { return p_->kind == Kind::API; }
  int apiStatus() const { return p_->status; }
  const std::string& apiType() const { return p_->type; }
  const std::string& apiDetail() const { return p_->detail; }
  // The wrapped cause, or null.
  const Error* cause() const { return p_->cause.get(); }
  // True when this error or any of its causes equals `target`.
  bool is(const Error& target) const;
  // Canceled or deadline exceeded, here or in a cause.
  bool isContextEnd() const;

  // Coded, canceled and deadline errors compare by kind and text; cloud
  // errors by their three members; plain and wrapped errors by identity.
  bool operator==(const Error& o) const;

 private:
  struct Impl {
    Kind kind = Kind::Plain;
    std::string message;
    int status = 0;
    std::string type, detail;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Impl> p) : p_(std::move(p)) {}
  std::shared_ptr<const Impl> p_;
};

// The "error_type" of an error that is itself a cloud error (a wrapped one
// does not count); empty for every other error.
std::string apiErrType(const Error& e);

// std::expected<T, Error> that may not be dropped: a call whose Result or
// Status goes unread does not compile (-Werror=unused-result, and
// unused-value under clang). Nothing is added to std::expected; every
// constructor of it is inherited and a std::expected<T, Error> converts. To
// drop one on purpose, cast it to void and say why beside the cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// strerror(err) in the lower-case form error messages use
// ("permission denied").
std::string errnoText(int err);

[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
[[nodiscard]] inline std::unexpected<Error> failCode(std::string code) { return fail(Error::code(std::move(code))); }

template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... a) {
  return Error::msg(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace nb

template <>
struct fmt::formatter<nb::Error> : fmt::formatter<std::string_view> {
  auto format(const nb::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
