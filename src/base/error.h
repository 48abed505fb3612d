#pragma once
// Failures are values. An Error carries the full text as the program prints it, an optional
// cause (so identity tests see through wrapping), an optional HTTP status and a free detail.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Error {
public:
  Error(); // an "unknown error"; prefer the explicit constructors
  explicit Error(std::string message, int status = 0);
  // `message` is the whole text; `cause` is kept for is()/find() but not appended.
  Error(std::string message, const Error& cause, int status = 0);

  // A sentinel: an identity compared by is(), never by text.
  static Error sentinel(std::string message);

  const std::string& message() const;
  const std::string& what() const { return message(); }
  int status() const;                // own HTTP status (0 when none)
  const std::string& detail() const; // free payload (e.g. the service's message)
  Error withDetail(std::string detail) const;
  std::optional<Error> cause() const;
  bool sameAs(const Error& other) const; // identity of the node

private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int status = 0;
    std::string detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  std::shared_ptr<const Node> n_;
  friend bool is(const Error&, const Error&);
  friend std::optional<Error> findStatus(const Error&);
};

// "context: <cause text>", keeping the cause for is().
Error wrap(std::string_view context, const Error& cause);
// True when `target` is `err` or anywhere in its cause chain.
bool is(const Error& err, const Error& target);
// The first error in the chain that carries an HTTP status.
std::optional<Error> findStatus(const Error& err);

template <class T> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

} // namespace base

// Propagation helpers for functions returning base::Result<...>.
//   TRY(expr);                       returns the error of `expr`, if any, as is
//   TRY_WRAP("context", expr);       returns it wrapped: "context: <cause>"
//   TRY_ASSIGN(auto x, expr);        declares (or assigns) x from the value of `expr`
//   TRY_ASSIGN_WRAP(auto x, "context", expr);
#define QV_TRY_CAT2(a, b) a##b
#define QV_TRY_CAT(a, b) QV_TRY_CAT2(a, b)
// TRY and TRY_WRAP are single statements (safe as the body of an if with an else).
#define TRY(expr)                                                                                  \
  do {                                                                                             \
    if (auto&& qv_try_r = (expr); !qv_try_r)                                                       \
      return std::unexpected<::base::Error>(std::move(qv_try_r).error());                          \
  } while (0)
#define TRY_WRAP(context, expr)                                                                    \
  do {                                                                                             \
    if (auto&& qv_try_r = (expr); !qv_try_r)                                                       \
      return std::unexpected<::base::Error>(::base::wrap((context), qv_try_r.error()));            \
  } while (0)
#define QV_TRY_ASSIGN_IMPL(tmp, decl, expr)                                                        \
  auto&& tmp = (expr);                                                                             \
  if (!tmp)                                                                                        \
    return std::unexpected<::base::Error>(std::move(tmp).error());                                 \
  decl = std::move(*tmp)
#define TRY_ASSIGN(decl, expr) QV_TRY_ASSIGN_IMPL(QV_TRY_CAT(qv_try_v_, __COUNTER__), decl, expr)
#define QV_TRY_ASSIGN_WRAP_IMPL(tmp, decl, context, expr)                                          \
  auto&& tmp = (expr);                                                                             \
  if (!tmp)                                                                                        \
    return std::unexpected<::base::Error>(::base::wrap((context), tmp.error()));                   \
  decl = std::move(*tmp)
#define TRY_ASSIGN_WRAP(decl, context, expr)                                                       \
  QV_TRY_ASSIGN_WRAP_IMPL(QV_TRY_CAT(qv_try_v_, __COUNTER__), decl, context, expr)
