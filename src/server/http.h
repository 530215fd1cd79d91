// The HTTP front without Asio in sight: request and reply types, the router and the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/memory_budget.h"
#include "base/result.h"

namespace server {

// One request as the handlers see it.
struct HttpRequest {
  std::string method;
  std::string target;     // as sent on the request line
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // after the first '?', still encoded
  int version = 11;       // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;
  // The client's address without the port ("127.0.0.2", "::1"); empty when not known.
  std::string peer;
  // When the whole request was in: a handler's time budget counts from here, not from when a
  // worker got to it.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();

  // The first value of the header, matched without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
  // Every value of the header joined with ", ".
  std::string HeaderValues(std::string_view name) const;
};

// A body made while it is sent: the writer takes a piece's bytes (leaving `piece` empty, its
// buffer free for reuse) and says false once nobody takes more.
using BodyWriter = std::function<bool(std::string& piece)>;
// Hands the pieces of a body to `write`; false when it stopped before the end.
using BodyProducer = std::function<bool(const BodyWriter& write)>;
// The same body made whole, shared by the replies that need it whole, its bytes counted against
// the budget of replies in flight; null when the budget left no room in time (`no_room`) or it
// was cut short.
using WholeBody = std::function<std::shared_ptr<const std::string>(
    const std::shared_ptr<base::MemoryBudget>& budget, bool& no_room)>;

// The reply being written. It is buffered whole and sent when the handler returns, unless the
// handler set a streamed body: then it is made while it is sent.
class ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value);  // replaces every value of the name
  void DelHeader(std::string_view name);
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first call fixes the status; a Write before it means 200.
  void WriteHeader(int status);
  void Write(std::string_view data);
  // Takes `data` over without a copy when nothing was written before.
  void Write(std::string&& data);
  void Write(const char* data) { Write(std::string_view(data)); }
  // Sends `data` as it is, shared with other replies, when nothing was written before; the
  // scrapes that share a collection send one body.
  void Write(std::shared_ptr<const std::string> data);
  // The body is `produce`'s, made after the handler returns while it is sent, once the status and
  // headers are out: whatever can fail must fail before. Replaces anything written before.
  // `whole`, when given, makes the same body whole for a client that cannot take it in pieces.
  void Stream(BodyProducer produce, WholeBody whole = nullptr);

  bool Streams() const { return static_cast<bool>(producer_); }
  enum class Buffered { kWhole, kCut, kNoRoom };
  // Makes a streamed body whole, for a client that cannot take it in pieces, counted against
  // `budget`: kCut when it was cut short, kNoRoom when the budget left no room in time.
  Buffered BufferStream(const std::shared_ptr<base::MemoryBudget>& budget);
  BodyProducer TakeProducer() {
    whole_ = nullptr;
    return std::exchange(producer_, nullptr);
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return shared_ ? *shared_ : body_; }
  // The body, moved out; shared when it was shared.
  std::shared_ptr<const std::string> TakeSharedBody();
  // The body when it is shared, otherwise null.
  const std::shared_ptr<const std::string>& SharedBody() const { return shared_; }

 private:
  void unshare();

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  BodyProducer producer_;
  WholeBody whole_;
};

using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// The plain error reply: text/plain, nosniff, the text and a line end.
void Error(ResponseWriter& w, std::string_view text, int code);
// "404 page not found".
void NotFound(ResponseWriter& w, const HttpRequest& r);
// A redirect to `url` (an absolute path, optionally with a query).
void Redirect(ResponseWriter& w, const HttpRequest& r, const std::string& url, int code);

// Lexical path cleaning: "." and ".." segments and doubled slashes go, a trailing slash stays.
std::string CleanPath(std::string_view p);
// Percent-encodes a path for a Location header ('?' and everything unsafe; '/' stays).
std::string EscapePath(std::string_view p);

// Exact routes, subtree routes (patterns ending in "/"), the catch-all "/", and 301 redirects
// to the cleaned path and from a subtree's bare path to the subtree. Any method is accepted.
class ServeMux {
 public:
  // Refuses an empty pattern, one not starting with "/", and a pattern given twice.
  base::Status Handle(const std::string& pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;

 private:
  const Handler* match(const std::string& path) const;
  std::map<std::string, Handler> routes_;
};

// What one client may hold of the server, and for how long.
struct HttpLimits {
  // From a connection's accept, or from the first byte of a kept-alive connection's next
  // request, until its head and body are in.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // A reply written whole, and the longest time no byte of it may move.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds write_stall_timeout = std::chrono::seconds(30);
  // Open connections; at the cap the one idle longest makes room for a new one.
  size_t max_connections = 1024;
  // Threads running handlers at once (scrapes joining one collection each hold one); more
  // requests wait for one.
  size_t max_workers = 64;
  // Bodies sent while they are made, at most this many at once: each holds a worker while its
  // client reads, so beyond them a body is made whole first and its worker is free at once.
  int max_streams = 16;
  // Once no body has been sent while made for this long, the allocator's free memory is handed
  // back to the system (the next scrape faults it in again); zero: never.
  std::chrono::nanoseconds return_memory_after = std::chrono::seconds(2);
  // A request body is read whole before its handler runs; a longer one gets 413.
  uint64_t max_body_bytes = 256 << 10;
  // Replies made whole and waiting for their clients hold at most this much memory (one reply
  // shared by several clients counts once); beyond it a scrape waits within its deadline, and is
  // answered 503 when that ends first. Zero: 4 times the latest such reply, at least 16 MiB.
  uint64_t max_reply_memory = 0;
};

class TlsContextSource;

// HTTP/1.1 over TCP: a few I/O threads move the bytes of every connection, and handlers run on
// a bounded pool of workers. Keep-alive is honoured; every read and write has a deadline.
// Shutdown closes the listener and idle connections and waits for active ones.
// With `tls`, every connection is HTTPS: the handshake must end within read_header_timeout.
class HttpServer {
 public:
  HttpServer(std::string addr, Handler handler, HttpLimits limits = {},
             std::shared_ptr<TlsContextSource> tls = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& Addr() const;
  // Listens on Addr() ("host:port"; empty host: every interface; an IPv6 literal in brackets)
  // and serves until Shutdown; then the error is ErrServerClosed.
  base::Status ListenAndServe();
  // Graceful stop; returns the deadline error when active requests outlive `timeout`.
  base::Status Shutdown(std::chrono::nanoseconds timeout);
  // Bytes held now by replies made whole for their clients, a reply shared by several counted
  // once.
  size_t RepliesHeldBytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The HTTP server's own kind of error.
inline constexpr base::ErrorCategory kHttpErrors("http");
namespace error {
inline constexpr base::ErrorKind kClosed(kHttpErrors, 1);  // the HTTP server was shut down
}  // namespace error

// What ListenAndServe returns after Shutdown; a Shutdown cut short returns base::DeadlineExceeded.
inline constexpr const char* kErrServerClosed = "http: Server closed";
inline base::Error ErrServerClosed() {
  return base::Error(kErrServerClosed, error::kClosed);
}
inline bool IsServerClosed(const base::Error& e) {
  return e.Is(error::kClosed);
}

}  // namespace server
