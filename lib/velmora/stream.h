// A connected byte stream to the server: TCP, Unix socket or TLS over either.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace velmora {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, at most n; end of stream is an error.
  virtual base::Result<size_t> ReadSome(char* buf, size_t n) = 0;
  virtual base::Status WriteAll(const char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

}  // namespace velmora
