// Reading a chunked HTTP/1.1 body, shared by the tests' plain and TLS clients.
#pragma once

#include <cstdlib>
#include <string>

namespace testing_http {

// Joins the chunks at the front of `buf` into `body` and drops them from `buf`; `fill` appends
// more bytes to `buf` and says false when none come. Read from an offset, so that a long body
// costs no repeated moves of what is left. Trailers are not expected.
template <class Fill>
bool ReadChunkedBody(std::string& buf, Fill&& fill, std::string& body) {
  size_t pos = 0;
  for (;;) {
    size_t eol;
    while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
      if (!fill()) return false;
    }
    const size_t len = std::strtoul(buf.c_str() + pos, nullptr, 16);
    pos = eol + 2;
    while (buf.size() < pos + len + 2) {
      if (!fill()) return false;
    }
    body.append(buf, pos, len);
    pos += len + 2;
    if (len == 0) break;
  }
  buf.erase(0, pos);
  return true;
}

}  // namespace testing_http
