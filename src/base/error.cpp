/*
 * Errors are handles to shared, immutable nodes that link to their causes. Constructors and wrap()
 * add nodes to a chain, and is() and findStatus() walk it by pointer identity, never by text.
 */
#include "base/error.h"

namespace base {

namespace {
// Gives message() and detail() a reference to return when the handle holds no node.
const std::string& emptyString() {
  static const std::string s;
  return s;
}
} // namespace

Error::Error() : n_(std::make_shared<Node>(Node{"unknown error", nullptr, 0, {}})) {}

Error::Error(std::string message, int status)
    : n_(std::make_shared<Node>(Node{std::move(message), nullptr, status, {}})) {}

Error::Error(std::string message, const Error& cause, int status)
    : n_(std::make_shared<Node>(Node{std::move(message), cause.n_, status, {}})) {}

// Each call makes a new node, so two sentinels with equal text still differ for is(). Callers must
// keep the returned one to compare against.
Error Error::sentinel(std::string message) {
  return Error(std::move(message));
}

const std::string& Error::message() const {
  return n_ ? n_->message : emptyString();
}
int Error::status() const {
  return n_ ? n_->status : 0;
}
const std::string& Error::detail() const {
  return n_ ? n_->detail : emptyString();
}

// Copies the node so that errors sharing the original stay unchanged. The copy is a new identity,
// so sameAs() and is() against the original return false.
Error Error::withDetail(std::string detail) const {
  auto copy = std::make_shared<Node>(*n_);
  copy->detail = std::move(detail);
  return Error(std::shared_ptr<const Node>(std::move(copy)));
}

std::optional<Error> Error::cause() const {
  if (!n_ || !n_->cause)
    return std::nullopt;
  return Error(n_->cause);
}

bool Error::sameAs(const Error& other) const {
  return n_ == other.n_;
}

Error wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

// Example: wrap("ctx", e) stores e's node as its cause, so is(wrapped, e) is true. A new Error
// built from e's text is not.
bool is(const Error& err, const Error& target) {
  for (auto n = err.n_; n; n = n->cause) {
    if (n == target.n_)
      return true;
  }
  return false;
}

// Returns that inner node itself, so the result's message is the node's own text, not the outer
// wrapped text.
std::optional<Error> findStatus(const Error& err) {
  for (auto n = err.n_; n; n = n->cause) {
    if (n->status != 0)
      return Error(n);
  }
  return std::nullopt;
}

} // namespace base
