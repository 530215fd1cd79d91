// Errors as values: every module boundary returns Result<T> instead of throwing.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velmora {
struct ServerErrorRecord;  // the database server's error fields, defined by the driver
}

namespace base {

// What a caller may act on besides the text. Each kind is made in one module, which also offers
// its predicate (velmora::IsBadConn, base::IsDeadlineExceeded, server::IsServerClosed, ...).
enum class ErrorKind : uint8_t {
  kOther,             // nothing to act on but the text
  kBadConn,           // the connection is unusable: the pool retries on a new one
  kNoRows,            // a query for one row found none
  kServer,            // the database server refused: `code` holds the SQLSTATE
  kClosed,            // the HTTP server was shut down
  kDeadlineExceeded,  // a wait outlived its deadline
  kOpenFailed,        // a file could not be opened
  kIncomplete,        // the input ends early
  kTooLarge,          // the input is over its limit
  kMalformed,         // the input cannot be read
};

// The text of an error is complete as it stands (wrapping included); `cause` keeps the error it
// wraps so callers can inspect it.
//
// Everything an error carries is a plain member, so a copy is whole. The server's error record
// is the driver's type: base only names it, the driver fills and reads it, and copies share the
// one immutable record.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  std::string code;  // the SQLSTATE of a server error; empty otherwise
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
