// A kept-alive HTTP/1.1 connection that scrapes as Prometheus does: each reply is read into a
// body buffer kept from one scrape to the next (Prometheus takes it from a pool sized by the last
// scrape), so that the client's own allocation and page faults are not timed as the program's.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/server/raw_client.h"

namespace bench_rig {

class ScrapeClient {
 public:
  static std::unique_ptr<ScrapeClient> Connect(int port) {
    const int fd = testing_http::ConnectLoopback(port);
    if (fd < 0) return nullptr;
    return std::unique_ptr<ScrapeClient>(new ScrapeClient(fd));
  }
  ~ScrapeClient() { close(fd_); }
  ScrapeClient(const ScrapeClient&) = delete;
  ScrapeClient& operator=(const ScrapeClient&) = delete;

  // GET /metrics; true for a whole 200 reply, whose body then stays in body() until the next call.
  bool Get(bool gzip, std::chrono::seconds timeout) {
    deadline_ = std::chrono::steady_clock::now() + timeout;
    const std::string req = std::string("GET /metrics HTTP/1.1\r\nHost: bench\r\n") +
                            (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return false;
    }
    body_.clear();  // keeps its capacity
    size_t end;
    while ((end = Find("\r\n\r\n")) == std::string_view::npos) {
      if (!Fill()) return false;
    }
    std::string head(in_.data() + off_, end);
    Drop(end + 4);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head.rfind("http/1.1 200 ", 0) != 0) return false;
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) return ReadChunks();
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    return Take(std::strtoull(head.c_str() + at + 17, nullptr, 10));
  }
  std::string_view body() const { return body_; }

 private:
  explicit ScrapeClient(int fd) : fd_(fd), in_(256 * 1024) {}

  size_t Find(std::string_view what) const {
    return std::string_view(in_.data() + off_, len_ - off_).find(what);
  }
  // Appends what the peer sent to the input buffer; false on close, error or deadline.
  bool Fill() {
    if (off_ > 0) {
      std::memmove(in_.data(), in_.data() + off_, len_ - off_);
      len_ -= off_;
      off_ = 0;
    }
    if (len_ == in_.size()) in_.resize(in_.size() * 2);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = recv(fd_, in_.data() + len_, in_.size() - len_, 0);
    if (n <= 0) return false;
    len_ += static_cast<size_t>(n);
    return true;
  }
  void Drop(size_t n) { off_ += n; }
  // Moves `n` body bytes from the input into the body.
  bool Take(size_t n) {
    while (n > 0) {
      if (len_ == off_ && !Fill()) return false;
      const size_t k = std::min(n, len_ - off_);
      body_.append(in_.data() + off_, k);
      Drop(k);
      n -= k;
    }
    return true;
  }
  bool ReadChunks() {
    for (;;) {
      size_t eol;
      while ((eol = Find("\r\n")) == std::string_view::npos) {
        if (!Fill()) return false;
      }
      const size_t size = std::strtoull(std::string(in_.data() + off_, eol).c_str(), nullptr, 16);
      Drop(eol + 2);
      if (!Take(size)) return false;
      while (len_ - off_ < 2) {
        if (!Fill()) return false;
      }
      Drop(2);  // the CRLF after the chunk, or after the last one (no trailers are sent)
      if (size == 0) return true;
    }
  }

  int fd_;
  std::vector<char> in_;
  size_t off_ = 0, len_ = 0;  // unread input is in_[off_, len_)
  std::string body_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace bench_rig
