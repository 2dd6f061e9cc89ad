#pragma once

#include <cstdlib>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"

namespace base {

// Result<T> holds a value or an Error. It mirrors the names of C++23's std::expected
// (has_value, value, error, operator*, operator->) so that moving to it later is a rename.
// Result<void> is success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (has_value()) bug("error() on a Result that holds a value");
    return std::get<1>(v_);
  }

 private:
  void check() const {
    if (!has_value()) bug("value() on a Result that holds an error");
  }
  [[noreturn]] static void bug(const char* what) {
    std::fprintf(stderr, "bug: %s\n", what);
    std::abort();
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const {
    if (!failed_) {
      std::fprintf(stderr, "bug: error() on a successful Result\n");
      std::abort();
    }
    return error_;
  }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace base
