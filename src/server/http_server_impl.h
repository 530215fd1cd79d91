// The state an HTTP server shares with its connections: limits, the worker pool, the connection
// table and the stop flags; and the helpers of the byte level.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/memory.h"
#include "logger/logger.h"
#include "server/conn_table.h"
#include "server/http.h"
#include "server/listen.h"
#include "server/request_head.h"
#include "server/request_parser.h"
#include "server/tls_context.h"
#include "server/worker_pool.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Two threads keep both cores of a small host busy with bytes; the blocking work is elsewhere.
inline constexpr int kIoThreads = 2;
// A connection that sent nothing yet counts as busy for this long when shutting down.
inline constexpr auto kNewConnGrace = 5s;
inline constexpr auto kWorkerIdleExit = 30s;
inline constexpr auto kMaxAcceptBackoff = 1s;
inline constexpr size_t kReadChunk = 4096;
// A connection keeps at most this much read buffer between requests.
inline constexpr size_t kKeptReadBuffer = 16 << 10;
// After the last reply, what the client still sends is read and dropped for at most this long and
// this much before the socket closes.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr size_t kMaxLingerBytes = 1 << 20;
// A streamed body's bytes queued between its encoder and a TLS connection.
inline constexpr size_t kPipeBytes = 128 << 10;

inline constexpr std::string_view kReply400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
inline constexpr std::string_view kReply413 =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n413 Request Entity Too Large";
inline constexpr std::string_view kReply431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

inline constexpr std::string_view kReply503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n503 Service Unavailable";

// Replies made whole may hold, unless set otherwise, this many times the latest one, and at least
// the floor: a few scrapes' worth.
inline constexpr size_t kReplyMemoryFloor = 16 << 20;
inline constexpr size_t kReplyMemoryFactor = 4;

// A handler may end the connection by setting "Connection: close".
inline bool asksToClose(const ResponseWriter& w) {
  std::string v(w.Header("Connection"));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "close";
}

inline bool temporaryAcceptError(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
          v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM);
}

// The kind of an error thrown: its type's name, which, unlike its text, holds nothing a client
// sent.
std::string TypeName(const std::exception& e);

// The client went away or the connection was closed under the session: nothing to answer.
inline bool connectionGone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == http::error::partial_message ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

inline Clock::duration toClock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string a, Handler h, HttpLimits l, std::shared_ptr<TlsContextSource> t)
      : addr(std::move(a)),
        handler(std::move(h)),
        limits(l),
        tls(std::move(t)),
        ioc(kIoThreads),
        workers(l.max_workers, kWorkerIdleExit),
        accept_strand(asio::make_strand(ioc)),
        backoff_timer(accept_strand),
        trim_timer(accept_strand),
        reply_memory(std::make_shared<base::MemoryBudget>(l.max_reply_memory, kReplyMemoryFloor,
                                                          kReplyMemoryFactor)),
        conns(l.max_connections) {}

  const std::string addr;
  const Handler handler;
  const HttpLimits limits;
  const std::shared_ptr<TlsContextSource> tls;  // null: plain HTTP
  asio::io_context ioc;
  WorkerPool workers;
  // The acceptor and the back-off timer are touched on this strand only.
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer backoff_timer;
  // Streamed bodies in progress; once none has been for a while, the allocator's free memory is
  // handed back. Right after each body it would only be faulted in again by a scrape close behind.
  std::atomic<int> streaming{0};
  asio::steady_timer trim_timer;  // on the accept strand
  // Bodies made whole for their clients, counted while any connection still holds them.
  const std::shared_ptr<base::MemoryBudget> reply_memory;
  Clock::duration backoff{};
  std::string where;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool listening = false;      // the acceptor is open and accepting
  bool listener_done = false;  // and has been closed since
  std::optional<base::Error> listen_error;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ConnTable conns;

  // Takes a place for a streamed body; false when `cap` are taken.
  bool tryStartStream(int cap) {
    int n = streaming.load();
    while (n < cap) {
      if (streaming.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void streamEnded() {
    --streaming;
    bodyDone();
  }
  // A body is no longer held; once none has been for a while, free memory goes back.
  void bodyDone() {
    if (streaming > 0 || limits.return_memory_after == std::chrono::nanoseconds::zero()) return;
    asio::post(accept_strand, [self = shared_from_this()] {
      self->trim_timer.expires_after(toClock(self->limits.return_memory_after));
      self->trim_timer.async_wait([self](boost::system::error_code ec) {
        // Re-armed, or a body is being made or held again.
        if (ec || self->streaming > 0 || self->reply_memory->Held() > 0) return;
        self->workers.EndIdle();
        self->workers.Post([] { base::ReturnFreeMemory(); });
      });
    });
  }

  void accept();
  // One I/O thread's loop.
  void runIo();
  void onAccept(const boost::system::error_code& ec, tcp::socket sock);
  void admit(tcp::socket sock);
  template <class S>
  void start(std::shared_ptr<S> session);
  // On the accept strand: closes the acceptor and lets ListenAndServe return.
  void finishListening(std::optional<base::Error> err);

  void setState(ConnTable::Id id, ConnState s) {
    std::lock_guard lock(mu);
    conns.Set(id, s, Clock::now());
    cv.notify_all();
  }
  void forget(ConnTable::Id id) {
    std::lock_guard lock(mu);
    conns.Forget(id);
    releaseWorkIfDone();
    cv.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mu);
    return shutting_down;
  }
  // Lets the I/O threads end once the server stopped and no connection is left. Holds mu.
  void releaseWorkIfDone() {
    if (shutting_down && conns.Empty() && (!listening || listener_done)) work.reset();
  }
  // Begins the stop: no new connections. Holds mu.
  void stopListening() {
    shutting_down = true;
    if (listening && !listener_done) {
      asio::post(accept_strand, [self = shared_from_this()] { self->finishListening({}); });
    }
  }
};

}  // namespace server
