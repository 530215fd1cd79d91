// Errors as values: every module boundary returns Result<T> instead of throwing.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora {
struct ServerErrorRecord;  // the database server's error fields, defined by the driver
}

namespace base {

// A family of error kinds that one module declares, the way its own header declares its makers
// and predicates (velmora::IsBadConn, server::IsServerClosed, ...): base names only the generic
// kinds below. A category is one object, declared `inline constexpr` in its module's header, and
// its address tells it from every other, so it cannot be copied.
class ErrorCategory {
 public:
  explicit constexpr ErrorCategory(const char* name) : name_(name) {}
  ErrorCategory(const ErrorCategory&) = delete;
  ErrorCategory& operator=(const ErrorCategory&) = delete;

  constexpr std::string_view name() const { return name_; }

 private:
  const char* name_;
};

// What a caller may act on besides the text: a value within its module's category. Two kinds are
// the same only when both the category and the value are.
class ErrorKind {
 public:
  constexpr ErrorKind(const ErrorCategory& category, uint8_t value)
      : category_(&category), value_(value) {}

  constexpr const ErrorCategory& category() const { return *category_; }
  constexpr uint8_t value() const { return value_; }
  friend constexpr bool operator==(const ErrorKind&, const ErrorKind&) = default;

 private:
  const ErrorCategory* category_;
  uint8_t value_;
};

inline constexpr ErrorCategory kGenericErrors("generic");
namespace error {
inline constexpr ErrorKind kOther(kGenericErrors, 0);             // nothing to act on but the text
inline constexpr ErrorKind kDeadlineExceeded(kGenericErrors, 1);  // a wait outlived its deadline
}  // namespace error

// The text of an error is complete as it stands (wrapping included); `cause` keeps the error it
// wraps so callers can inspect it.
//
// Everything an error carries is a plain member, so a copy is whole. The server's error record
// is the driver's type: base only names it, the driver fills and reads it, and copies share the
// one immutable record.
struct Error {
  std::string message;
  ErrorKind kind = error::kOther;
  std::shared_ptr<const Error> cause;
  std::shared_ptr<const velmora::ServerErrorRecord> server;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, ErrorKind k) : message(std::move(msg)), kind(k) {}

  // Wraps `inner`: the new text is `msg` (which the caller has usually built from inner's text).
  static Error Wrap(std::string msg, Error inner) {
    Error e(std::move(msg));
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& what() const { return message; }
  bool Is(ErrorKind k) const { return kind == k; }
  // True when this error or any error it wraps is of kind `k`.
  bool Wraps(ErrorKind k) const {
    for (const Error* p = this; p != nullptr; p = p->cause.get()) {
      if (p->kind == k) return true;
    }
    return false;
  }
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
