// A connected byte stream to the server: TCP, Unix socket or TLS over either.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/deadline.h"
#include "base/result.h"

struct x509_st;

namespace velmora {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, at most n; end of stream is an error.
  virtual base::Result<size_t> ReadSome(char* buf, size_t n) = 0;
  virtual base::Status WriteAll(const char* buf, size_t n) = 0;
  virtual void Close() = 0;
  // True over TLS; then the server's certificate is known (for channel binding).
  virtual bool Secure() const { return false; }
  virtual std::shared_ptr<x509_st> PeerCertificate() const { return nullptr; }

  // Every later read and write ends by `d` with base::DeadlineExceeded. A read cut this way has
  // consumed nothing, so reading may go on under a later deadline; a cut write may have sent
  // part of its bytes.
  void SetDeadline(base::Deadline d) { deadline_ = std::move(d); }
  const base::Deadline& deadline() const { return deadline_; }

 protected:
  base::Deadline deadline_;
};

}  // namespace velmora
