/*
 * Carries either a value or an Error out of a call that may fail. A function returns a plain T, an
 * Error or the Unexpected made by fail(), and the implicit constructors store it in the matching
 * half; the caller tests ok() before reading either. On the way up, context() adds a note to an
 * error and hands on the same object. TRY_STATUS uses a plain return, so it fits ordinary
 * functions and not coroutines.
 */
#pragma once
// Result<T>: a value or a base::Error, shaped like std::expected (which GCC 12 lacks).
// Requires: value() only when ok(), error() only when !ok().

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace base {

// Not tied to a T, so one fail() call converts to whichever Result type the enclosing function
// returns.
struct Unexpected {
  Error error;
};
inline Unexpected fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected fail(std::string message, Errc code = Errc::Other) {
  return Unexpected{Error(std::move(message), code)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    // With NDEBUG the assert is gone, and std::get throws std::bad_variant_access in the wrong
    // state.
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Lets `std::move(r).value()` move the value out; ok() stays true afterwards, with a moved-from
  // T inside.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // Adds context to an error; passes a value through.
  Result&& context(std::string ctx) && {
    if (!ok()) std::get<1>(v_).with(std::move(ctx));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

// A variant cannot hold void, so a flag stands beside the Error; err_ has meaning only while
// failed_ is true, and a default-constructed object is a success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.error)), failed_(true) {}
  Result(Error e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  Error& error() & {
    assert(failed_);
    return err_;
  }
  const Error& error() const& {
    assert(failed_);
    return err_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(err_);
  }
  Result&& context(std::string ctx) && {
    if (failed_) err_.with(std::move(ctx));
    return std::move(*this);
  }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace base

// Returns the error of a Result expression from the enclosing function.
#define TRY_STATUS(expr)                                      \
  do {                                                        \
    auto _r = (expr);                                         \
    if (!_r.ok()) return ::base::fail(std::move(_r).error()); \
  } while (0)
