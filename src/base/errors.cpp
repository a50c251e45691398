/*
 * Factories fill an Impl and then freeze it behind a pointer to const, so copies of an Error share
 * one block. Wrapping links blocks through `cause`, and `is` and `isContextEnd` walk that chain
 * from the outermost error inwards until one matches.
 */
#include "errors.h"

#include "text.h"

#include <cstring>

namespace nb {

Error Error::code(std::string text) {
  auto p = std::make_shared<Impl>();
  p->kind = Kind::Code;
  p->message = std::move(text);
  return Error(std::move(p));
}

Error Error::msg(std::string text) {
  auto p = std::make_shared<Impl>();
  p->message = std::move(text);
  return Error(std::move(p));
}

Error Error::wrap(std::string message, Error cause) {
  auto p = std::make_shared<Impl>();
  p->message = std::move(message);
  p->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(p));
}

Error Error::wrapPrefix(std::string_view prefix, const Error& cause) {
  // message() does not walk the chain, so the cause's text is copied in: "open: " over "permission
  // denied" reads "open: permission denied".
  return wrap(std::string(prefix) + cause.message(), cause);
}

Error Error::api(int status, std::string type, std::string detail) {
  auto p = std::make_shared<Impl>();
  p->kind = Kind::API;
  // The cloud's texts are outside text: cut and made one line for the log
  // and the setup page (the members keep them whole).
  p->message = fmt::format("{} {}: {}", status, logSafe(type), logSafe(detail));
  p->status = status;
  // Moved only now, because the message above is formatted from both strings.
  p->type = std::move(type);
  p->detail = std::move(detail);
  return Error(std::move(p));
}

Error Error::canceled() {
  // Built once, on the first call, which C++ makes safe between threads; later calls copy the same
  // pointer, so these compare equal at the pointer test.
  static const Error e = [] {
    auto p = std::make_shared<Impl>();
    p->kind = Kind::Canceled;
    p->message = "context canceled";
    return Error(std::move(p));
  }();
  return e;
}

Error Error::deadlineExceeded() {
  static const Error e = [] {
    auto p = std::make_shared<Impl>();
    p->kind = Kind::Deadline;
    p->message = "context deadline exceeded";
    return Error(std::move(p));
  }();
  return e;
}

std::string_view Error::code() const {
  if (p_->kind == Kind::Code) return p_->message;
  return {};
}

bool Error::operator==(const Error& o) const {
  if (p_ == o.p_) return true;
  if (p_->kind != o.p_->kind) return false;
  switch (p_->kind) {
    case Kind::Code:
    case Kind::Canceled:
    case Kind::Deadline:
      return p_->message == o.p_->message;
    case Kind::API:
      return p_->status == o.p_->status && p_->type == o.p_->type && p_->detail == o.p_->detail;
    // Copies were already matched by pointer, so two plain errors made separately differ even with
    // equal text.
    case Kind::Plain:
      return false;
  }
  return false;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause())
    if (*e == target) return true;
  return false;
}

bool Error::isContextEnd() const {
  for (const Error* e = this; e; e = e->cause())
    if (e->kind() == Kind::Canceled || e->kind() == Kind::Deadline) return true;
  return false;
}

std::string apiErrType(const Error& e) { return e.isAPI() ? e.apiType() : std::string(); }

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // Lowers the first letter unless a second capital follows: "Permission denied" becomes
  // "permission denied", while a word such as "RPC" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace nb
