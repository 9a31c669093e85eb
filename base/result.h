// Result<T>: a value or an Error. Functions that return nothing but may fail
// return a plain base::Error (empty on success).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  // An empty Result holds an unset error; it exists so Result can live in
  // containers and coroutine frames. Assign before use.
  Result() : v_(Error::make("result not set")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT(implicit)
    assert(std::get<1>(v_) && "Result built from an empty Error");
  }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; empty when the Result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

namespace base {
inline Error err_of(const Error& e) { return e; }
template <class T>
Error err_of(const Result<T>& r) { return r.error(); }
}  // namespace base

// Return early with the error of an expression yielding Error or Result<T>.
#define BASE_TRY_ERR(expr)                                      \
  do {                                                          \
    if (auto _e = (expr); !_e.ok()) return ::base::err_of(_e);  \
  } while (0)
