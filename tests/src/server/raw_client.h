// A raw TCP client for HTTP tests that need more than one request per connection, partial
// requests, or a look at the bytes on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "chunked_body.h"

namespace testing_http {

// Sends request text as given and parses the replies from one loopback socket. Received bytes go
// into a buffer that outlives each Read(); a read takes off just the head and body it parsed, so
// replies to pipelined or successive requests come out in order. WaitClosed() adds to the same
// buffer, and pending() shows what is left in it. When Read() returns nothing, the head may
// already have been taken off, so a further Read() could start in the middle of a body.
struct Reply {
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A socket connected to 127.0.0.1 (or ::1 when `v6`) at `port`; -1 when refused.
inline int ConnectLoopback(int port, bool v6 = false) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Owns the descriptor; copying is deleted because a second owner would close it again.
class RawConn {
 public:
  // Connects to 127.0.0.1 (or ::1 when `v6`); null when refused.
  static std::unique_ptr<RawConn> Connect(int port, bool v6 = false) {
    const int fd = ConnectLoopback(port, v6);
    if (fd < 0) return nullptr;
    // make_unique cannot reach the private constructor.
    return std::unique_ptr<RawConn>(new RawConn(fd));
  }
  ~RawConn() { close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(const std::string& data) {
    // One send() on a blocking socket: a short count gives false, and the rest is not sent.
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that could end the test
    // process.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // Reads one reply; `head` for a reply to HEAD (no body whatever Content-Length says).
  std::optional<Reply> Read(std::chrono::milliseconds timeout, bool head = false) {
    // One deadline covers head and body together, however many receives they take.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t pos = head_text.find("\r\n");
    r.status_line = head_text.substr(0, pos);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; a line shorter than that
    // leaves status 0.
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
    while (pos != std::string::npos) {
      const size_t next = head_text.find("\r\n", pos + 2);
      std::string line =
          head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      // A value of spaces alone gives npos, which erases it all. A repeated name keeps its last
      // value.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    if (head) return r;
    if (auto te = r.headers.find("transfer-encoding");
        te != r.headers.end() && te->second == "chunked") {
      if (!ReadChunkedBody(
              buf_, [&] { return fill(deadline); }, r.body))
        return std::nullopt;
      return r;
    }
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      const size_t len = std::strtoul(it->second.c_str(), nullptr, 10);
      while (buf_.size() < len) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    // With neither chunked coding nor Content-Length the body stays empty, and bytes after the
    // head remain in buf_.
    return r;
  }

  // True when the peer closes the connection (or resets it) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the time left decides.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  const std::string& pending() const { return buf_; }
  int fd() const { return fd_; }

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  // Waits for one receive of up to 64 KiB and appends it. Timeout, close and error all give false,
  // so callers can't tell them apart.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// `extra` must be whole header lines, each with its own CRLF, since the CRLF added after it ends
// the head.
inline std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

}  // namespace testing_http
