#pragma once
// The one error type of the system: a chain of user-facing messages, outermost
// first, shown as one line joined by ": ". An optional detail object lets a
// producer attach machine-readable facts (an HTTP client error's kind and
// status) that a consumer can look for by type.
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brimlock/format.hpp"

namespace brimlock {

struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
      : detail_(std::move(detail)) {
    chain_.push_back(std::move(message));
  }

  // Wraps this error under an outer message.
  Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const { return chain_.front(); }
  // The line a user sees.
  std::string message() const;

  template <class D>
  const D* detail() const {
    return dynamic_cast<const D*>(detail_.get());
  }
  void set_detail(std::shared_ptr<const ErrorDetail> d) { detail_ = std::move(d); }

 private:
  std::vector<std::string> chain_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class... Args>
Error make_error(std::string_view fmt, const Args&... args) {
  return Error(format(fmt, args...));
}

// Error from errno (or a given code), wrapped in a context text: "ctx: <system text>".
Error system_error(std::string context, int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*e_).context(std::move(outer));
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace brimlock

// Evaluates a Result expression; on error returns it from the enclosing function.
#define BRIMLOCK_CONCAT_INNER(a, b) a##b
#define BRIMLOCK_CONCAT(a, b) BRIMLOCK_CONCAT_INNER(a, b)
#define BRIMLOCK_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
// BRIMLOCK_TRY(auto x, f()) declares x from f()'s value.
#define BRIMLOCK_TRY(decl, expr) BRIMLOCK_TRY_IMPL(BRIMLOCK_CONCAT(_brimlock_try_, __LINE__), decl, expr)
// BRIMLOCK_CHECK(f()) for Result<void>.
#define BRIMLOCK_CHECK(expr)                                     \
  do {                                                           \
    auto _brimlock_chk = (expr);                                 \
    if (!_brimlock_chk.ok()) return std::move(_brimlock_chk).error(); \
  } while (0)
