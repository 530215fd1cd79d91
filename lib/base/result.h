// Errors as values: every module boundary returns Result<T> instead of throwing.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace base {

// The text of an error is complete as it stands (wrapping included); `cause` keeps the error it
// wraps so callers can inspect it, `code` carries a machine-readable code such as a SQLSTATE.
struct Error {
  std::string message;
  std::string code;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string c) : message(std::move(msg)), code(std::move(c)) {}

  // Wraps `inner`: the new text is `msg` (which the caller has usually built from inner's text).
  static Error Wrap(std::string msg, Error inner) {
    Error e(std::move(msg));
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& what() const { return message; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::make_unique<Error>(std::move(err))) {}
  Result(const Result& o) : err_(o.err_ ? std::make_unique<Error>(*o.err_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    err_ = o.err_ ? std::make_unique<Error>(*o.err_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }

 private:
  std::unique_ptr<Error> err_;
};

using Status = Result<void>;

}  // namespace base
