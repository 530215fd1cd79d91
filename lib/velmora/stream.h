// A connected byte stream to the server: TCP, Unix socket or TLS over either.
#pragma once

#include <cstddef>
#include <utility>

#include "base/deadline.h"
#include "base/result.h"

namespace velmora {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, at most n; end of stream is an error.
  virtual base::Result<size_t> ReadSome(char* buf, size_t n) = 0;
  virtual base::Status WriteAll(const char* buf, size_t n) = 0;
  virtual void Close() = 0;

  // Every later read and write ends by `d` with base::DeadlineExceeded. A read cut this way has
  // consumed nothing, so reading may go on under a later deadline; a cut write may have sent
  // part of its bytes.
  void SetDeadline(base::Deadline d) { deadline_ = std::move(d); }
  const base::Deadline& deadline() const { return deadline_; }

 protected:
  base::Deadline deadline_;
};

}  // namespace velmora
