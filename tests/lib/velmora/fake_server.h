// A scripted fake server for driver tests: the server side runs a script on a thread of its own
// over a real socket (a socketpair for one connection, or a loopback listener for the pool),
// builds backend messages and records what the client sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/stream.h"

namespace vtest {

// ---- backend message builders ----

inline std::string I32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}
inline std::string I16(int16_t v) {
  auto u = static_cast<uint16_t>(v);
  return {static_cast<char>(u >> 8), static_cast<char>(u)};
}
inline std::string Str(const std::string& s) {
  return s + std::string(1, '\0');
}
inline std::string Msg(char type, const std::string& body) {
  return std::string(1, type) + I32(static_cast<int32_t>(body.size() + 4)) + body;
}
inline std::string Auth(int32_t code, const std::string& rest = "") {
  return Msg('R', I32(code) + rest);
}
inline std::string AuthOk() {
  return Auth(0);
}
inline std::string Ready(char status = 'I') {
  return Msg('Z', std::string(1, status));
}
inline std::string ParamStatus(const std::string& k, const std::string& v) {
  return Msg('S', Str(k) + Str(v));
}
inline std::string KeyData(int32_t pid, int32_t key) {
  return Msg('K', I32(pid) + I32(key));
}
struct Col {
  std::string name;
  uint32_t type_oid;
  int16_t format = 0;
};
inline std::string RowDesc(const std::vector<Col>& cols) {
  std::string b = I16(static_cast<int16_t>(cols.size()));
  for (const auto& c : cols) {
    b += Str(c.name) + I32(0) + I16(0) + I32(static_cast<int32_t>(c.type_oid)) + I16(-1) + I32(-1) +
         I16(c.format);
  }
  return Msg('T', b);
}
inline std::string DataRow(const std::vector<std::optional<std::string>>& vals) {
  std::string b = I16(static_cast<int16_t>(vals.size()));
  for (const auto& v : vals) {
    if (!v) {
      b += I32(-1);
    } else {
      b += I32(static_cast<int32_t>(v->size())) + *v;
    }
  }
  return Msg('D', b);
}
inline std::string Complete(const std::string& tag) {
  return Msg('C', Str(tag));
}
inline std::string ErrorMsg(const std::vector<std::pair<char, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) b += std::string(1, k) + Str(v);
  return Msg('E', b + std::string(1, '\0'));
}
inline std::string SimpleError(const std::string& sqlstate, const std::string& message,
                               const std::string& severity = "ERROR") {
  return ErrorMsg({{'S', severity}, {'V', severity}, {'C', sqlstate}, {'M', message}});
}
// The usual end of a successful log-in.
inline std::string LoginDone() {
  return AuthOk() + ParamStatus("server_encoding", "UTF8") +
         ParamStatus("client_encoding", "UTF8") + ParamStatus("TimeZone", "UTC") +
         KeyData(4242, 777) + Ready();
}

// A frontend message as received: type 0 for the untyped start-up message.
struct FrontMsg {
  char type = 0;
  std::string body;
  std::string raw;  // every byte as sent, type and length included
};

// ---- the server side of one connection ----

class ServerSide {
 public:
  explicit ServerSide(int fd) : fd_(fd) {}
  ~ServerSide() { Close(); }

  void Send(const std::string& bytes) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads the untyped start-up message (or TLS request); none on end of stream or time-out.
  std::optional<FrontMsg> ReadStartup() {
    std::string len;
    if (!ReadExact(4, &len)) return std::nullopt;
    uint32_t n = Be32(len);
    if (n < 4 || n > (1u << 20)) return std::nullopt;
    std::string body;
    if (!ReadExact(n - 4, &body)) return std::nullopt;
    return FrontMsg{0, body, len + body};
  }
  std::optional<FrontMsg> Read() {
    std::string head;
    if (!ReadExact(5, &head)) return std::nullopt;
    uint32_t n = Be32(head.substr(1));
    if (n < 4 || n > (1u << 24)) return std::nullopt;
    std::string body;
    if (!ReadExact(n - 4, &body)) return std::nullopt;
    return FrontMsg{head[0], body, head + body};
  }
  // True when the peer closed the connection (end of stream) within the time limit.
  bool WaitClosed(int timeout_ms = 5000) {
    char buf[64 * 1024];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  // Half-closes the sending side: the client sees end of stream.
  void ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

 private:
  static uint32_t Be32(const std::string& s) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
  }
  bool ReadExact(size_t n, std::string* out) {
    out->clear();
    while (out->size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, 5000) <= 0) return false;
      char buf[4096];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
      if (r <= 0) return false;
      out->append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  int fd_;
};

// ---- the client side: a Stream over a connected socket ----

// Reads end at the stream's deadline (SetDeadline); when `secure`, it presents `cert` as a TLS
// stream would.
class FdStream : public velmora::Stream {
 public:
  explicit FdStream(int fd, bool secure = false, std::shared_ptr<x509_st> cert = nullptr)
      : fd_(fd), secure_(secure), cert_(std::move(cert)) {}
  ~FdStream() override { Close(); }
  base::Result<size_t> ReadSome(char* buf, size_t n) override {
    for (;;) {
      if (deadline().Expired()) return base::DeadlineExceeded();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r < 0 && errno == EINTR) continue;
      return base::Error(r == 0 ? "EOF" : "read failed");
    }
  }
  base::Status WriteAll(const char* buf, size_t n) override {
    ++writes;
    while (n > 0) {
      ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return base::Error("write failed");
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return {};
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Secure() const override { return secure_; }
  std::shared_ptr<x509_st> PeerCertificate() const override { return secure_ ? cert_ : nullptr; }
  std::atomic<int> writes{0};

 private:
  int fd_;
  bool secure_;
  std::shared_ptr<x509_st> cert_;
};

// One connection over a socketpair: the script runs on its own thread; the destructor joins it.
class FakeConn {
 public:
  using Script = std::function<void(ServerSide&)>;
  explicit FakeConn(Script script) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    client_fd_ = fds[0];
    thread_ = std::thread([fd = fds[1], script = std::move(script)] {
      ServerSide side(fd);
      script(side);
    });
  }
  ~FakeConn() { Join(); }
  std::unique_ptr<FdStream> TakeStream() { return std::make_unique<FdStream>(TakeFd()); }
  // The client's socket, for a stream of the test's own.
  int TakeFd() { return std::exchange(client_fd_, -1); }
  void Join() {
    if (thread_.joinable()) thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
  }

 private:
  int client_fd_ = -1;
  std::thread thread_;
};

// A loopback TCP listener that runs `script` for every accepted connection (each on a thread of
// its own), for tests of the pool through the real connection path.
class FakeListener {
 public:
  using Script = std::function<void(ServerSide&, int index)>;
  explicit FakeListener(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeListener() {
    stop_ = true;
    accept_thread_.join();
    ::close(fd_);
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  std::string Dsn(const std::string& extra = "") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=tester password=secret dbname=db sslmode=disable " + extra;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int index = accepted_++;
      std::lock_guard l(mu_);
      threads_.emplace_back([this, c, index] {
        ServerSide side(c);
        script_(side, index);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A ready connection over a FakeConn: the script's log-in part answers with LoginDone, then
// `rest` runs.
inline FakeConn::Script AfterLogin(std::function<void(ServerSide&)> rest) {
  return [rest = std::move(rest)](ServerSide& s) {
    if (!s.ReadStartup()) return;
    s.Send(LoginDone());
    rest(s);
  };
}

}  // namespace vtest
