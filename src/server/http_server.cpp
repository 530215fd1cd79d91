// The HTTP/1.1 server over Asio and Beast: an accept loop and one session per connection on a
// few I/O threads; handlers run on a bounded pool of workers.
#include <linux/sockios.h>
#include <sys/ioctl.h>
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

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "logger/logger.h"
#include "server/conn_table.h"
#include "server/http.h"
#include "server/listen.h"
#include "server/request_head.h"
#include "server/request_head_beast.h"
#include "server/tls_context.h"
#include "server/worker_pool.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Two threads keep both cores of a small host busy with bytes; the blocking work is elsewhere.
constexpr int kIoThreads = 2;
// A connection that sent nothing yet counts as busy for this long when shutting down.
constexpr auto kNewConnGrace = 5s;
constexpr auto kWorkerIdleExit = 30s;
constexpr auto kMaxAcceptBackoff = 1s;
constexpr size_t kReadChunk = 4096;

constexpr std::string_view kReply400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kReply413 =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n413 Request Entity Too Large";
constexpr std::string_view kReply431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A handler may end the connection by setting "Connection: close".
bool asksToClose(const ResponseWriter& w) {
  std::string v(w.Header("Connection"));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "close";
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
          v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM);
}

// The client went away or the connection was closed under the session: nothing to answer.
bool connectionGone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == http::error::partial_message ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

Clock::duration toClock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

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

  void accept();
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

// One connection: read a request (head and body, in time), hand it to a worker, write the reply
// (in time), and again while the connection is kept alive. Runs on its own strand. Over TLS the
// handshake comes first, within the time for the first request's head.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock) requires(!kTls)
      : srv_(std::move(srv)),
        limits_(srv_->limits),
        stream_(std::move(sock)),
        buf_(kMaxHeaderBytes + limits_.max_body_bytes + kReadChunk),
        accepted_(Clock::now()),
        stall_timer_(stream_.get_executor()) {
    boost::system::error_code ec;
    peer_ = lowest().socket().remote_endpoint(ec);
  }
  // The connection keeps the context it started with, also when a renewed one replaces it.
  Session(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock,
          std::shared_ptr<asio::ssl::context> ctx) requires(kTls)
      : srv_(std::move(srv)),
        limits_(srv_->limits),
        ctx_(std::move(ctx)),
        stream_(std::move(sock), *ctx_),
        buf_(kMaxHeaderBytes + limits_.max_body_bytes + kReadChunk),
        accepted_(Clock::now()),
        stall_timer_(stream_.get_executor()) {
    boost::system::error_code ec;
    peer_ = lowest().socket().remote_endpoint(ec);
  }
  ~Session() {
    if (id_) srv_->forget(*id_);
  }

  void Start(ConnTable::Id id) {
    id_ = id;
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->handshake();
      } else {
        self->waitForRequest();
      }
    });
  }
  // Safe from any thread.
  void Close() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void handshake() {
    lowest().expires_at(accepted_ + toClock(limits_.read_header_timeout));
    stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](
                                                                boost::system::error_code ec) {
      if (ec) {
        LOG_DEBUG("Closed the HTTP connection from {}: no TLS handshake: {}", self->peerText(),
                  ec.message());
        return self->closeNow();
      }
      self->waitForRequest();
    });
  }

  void waitForRequest() {
    if (buf_.size() > 0) return readRequest(Clock::now());  // a pipelined request
    const auto until = first_ ? accepted_ + toClock(limits_.read_header_timeout) : idleUntil();
    lowest().expires_at(until);
    stream_.async_read_some(buf_.prepare(kReadChunk), [self = this->shared_from_this()](
                                                          boost::system::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (ec) return self->dropped(ec, "no request");
      self->srv_->setState(*self->id_, ConnState::kReading);
      self->readRequest(self->first_ ? self->accepted_ : Clock::now());
    });
  }

  Clock::time_point idleUntil() const { return Clock::now() + toClock(limits_.idle_timeout); }

  void readRequest(Clock::time_point started) {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    // The body's length is judged once the head is in.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    lowest().expires_at(started + toClock(limits_.read_header_timeout));
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](boost::system::error_code ec,
                                                              size_t) { self->onHead(ec); });
  }

  void onHead(boost::system::error_code ec) {
    if (ec) return failed(ec);
    const auto length = parser_->content_length();
    if (parser_->is_done() || (length && *length > limits_.max_body_bytes)) {
      // A body too long to read is left unread; the connection closes after the reply.
      if (!parser_->is_done()) keep_alive_after_ = false;
      return dispatch();
    }
    // The body comes before the handler: a request that cannot be read whole is never served.
    parser_->body_limit(limits_.max_body_bytes);
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                       if (ec) return self->failed(ec);
                       self->dispatch();
                     });
  }

  void failed(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return replyRawAndClose(kReply431);
    }
    if (ec == http::error::body_limit) return replyRawAndClose(kReply413);
    if (ec == beast::error::timeout || connectionGone(ec)) {
      return dropped(ec, "an incomplete request");
    }
    replyRawAndClose(kReply400);
  }

  void dispatch() {
    auto req = FromHead(parser_->get().base());
    if (!req) return replyRawAndClose(kReply400);
    req->received = Clock::now();
    keep_alive_ = parser_->get().keep_alive() && keep_alive_after_;
    keep_alive_after_ = true;
    parser_.reset();  // the body was read to keep the connection usable; nobody wants it
    first_ = false;
    srv_->setState(*id_, ConnState::kActive);
    const bool taken =
        srv_->workers.Post([self = this->shared_from_this(), r = std::move(*req)]() mutable {
          self->handle(std::move(r));
        });
    if (!taken) closeNow();  // no thread to serve it: better closed than held for ever
  }

  // On a worker.
  void handle(HttpRequest req) {
    auto w = std::make_shared<ResponseWriter>();
    try {
      srv_->handler(*w, req);
    } catch (const std::exception&) {
      // A failing handler or allocation ends this connection only.
      return Close();
    }
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), req = std::move(req), w] {
      self->sendReply(req, *w);
    });
  }

  void sendReply(const HttpRequest& req, ResponseWriter& w) {
    const int status = w.status();
    // Statuses without a body: 1xx, 204, 304.
    const bool body_allowed = !(status < 200 || status == 204 || status == 304);
    reply_.emplace(static_cast<http::status>(status), req.version);
    for (const auto& [k, v] : w.headers()) {
      if (http::string_to_field(k) == http::field::connection) continue;
      reply_->insert(k, v);
    }
    if (!w.HasHeader("Date")) reply_->set(http::field::date, httpDate());
    body_ = w.TakeSharedBody();
    if (body_allowed) {
      reply_->content_length(body_->size());
      if (req.method != "HEAD") reply_->body() = {body_->data(), body_->size()};
    }
    keep_alive_ = keep_alive_ && !srv_->stopping() && !asksToClose(w);
    reply_->keep_alive(keep_alive_);
    serializer_.emplace(*reply_);
    write_until_ = Clock::now() + toClock(limits_.write_timeout);
    // Should the reply be cut, the socket closes with a reset, so that the kernel does not go on
    // offering the rest of it to a client that takes none.
    setLinger(true);
    handed_ = taken_at_check_ = 0;
    watchStall();
    writeSome();
  }

  // Written piece by piece within the write time; a watchdog drops the reply sooner when the
  // client took none of it for the stall time.
  void writeSome() {
    lowest().expires_at(write_until_);
    http::async_write_some(
        stream_, *serializer_,
        [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
          self->handed_ += n;
          if (ec) return self->dropped(ec, "a reply not taken");
          if (!self->serializer_->is_done()) return self->writeSome();
          self->afterReply();
        });
  }

  // The kernel wakes a writer only once much of its buffer is free, so progress is judged by
  // what the client acknowledged, not by completed writes.
  void watchStall() {
    stall_timer_.expires_after(toClock(limits_.write_stall_timeout));
    stall_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->serializer_) return;  // the reply is done (or the timer cancelled)
      const uint64_t taken = self->handed_ - self->unacknowledged();
      if (taken == self->taken_at_check_) {
        LOG_DEBUG("Closed the HTTP connection from {}: a reply not taken in time",
                  self->peerText());
        return self->closeNow();
      }
      self->taken_at_check_ = taken;
      self->watchStall();
    });
  }

  uint64_t unacknowledged() {
    int queued = 0;
    if (::ioctl(lowest().socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<uint64_t>(queued);
  }

  void afterReply() {
    stall_timer_.cancel();
    setLinger(false);  // the reply is whole in the kernel: an orderly close must deliver it
    serializer_.reset();
    reply_.reset();
    body_.reset();
    if (!keep_alive_) return closeGracefully();
    srv_->setState(*id_, ConnState::kIdle);
    waitForRequest();
  }

  void replyRawAndClose(std::string_view raw) {
    lowest().expires_after(toClock(limits_.write_stall_timeout));
    asio::async_write(stream_, asio::buffer(raw.data(), raw.size()),
                      [self = this->shared_from_this()](boost::system::error_code, size_t) {
                        self->closeGracefully();
                      });
  }

  void dropped(const boost::system::error_code& ec, const char* what) {
    if (ec == beast::error::timeout) {
      LOG_DEBUG("Closed the HTTP connection from {}: {} in time", peerText(), what);
    }
    closeNow();
  }

  std::string peerText() const { return EndpointText(peer_); }

  void setLinger(bool reset_on_close) {
    boost::system::error_code ec;
    lowest().socket().set_option(asio::socket_base::linger(reset_on_close, 0), ec);
  }

  void closeGracefully() {
    boost::system::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().close();
  }
  void closeNow() {
    boost::system::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  const std::shared_ptr<HttpServer::Impl> srv_;
  const HttpLimits& limits_;
  std::shared_ptr<asio::ssl::context> ctx_;  // TLS only; outlives stream_
  Stream stream_;
  beast::flat_buffer buf_;
  const Clock::time_point accepted_;
  tcp::endpoint peer_;
  std::optional<ConnTable::Id> id_;
  bool first_ = true;
  bool keep_alive_ = false;
  bool keep_alive_after_ = true;  // false when the request's body was left unread
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::span_body<const char>>> reply_;
  std::shared_ptr<const std::string> body_;
  std::optional<http::serializer<false, http::span_body<const char>>> serializer_;
  Clock::time_point write_until_;
  asio::steady_timer stall_timer_;
  uint64_t handed_ = 0;          // bytes of this reply given to the kernel
  uint64_t taken_at_check_ = 0;  // of them, acknowledged by the client at the last check
};

void HttpServer::Impl::accept() {
  acceptor->async_accept(
      asio::make_strand(ioc),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
        self->onAccept(ec, std::move(sock));
      });
}

void HttpServer::Impl::onAccept(const boost::system::error_code& ec, tcp::socket sock) {
  if (stopping()) return finishListening({});
  if (ec) {
    if (!temporaryAcceptError(ec)) {
      return finishListening(base::Error("accept tcp " + where + ": " + ErrnoText(ec.value())));
    }
    // Out of descriptors or memory: wait for some to come back, never spin.
    backoff = backoff == Clock::duration::zero()
                  ? toClock(5ms)
                  : std::min<Clock::duration>(backoff * 2, toClock(kMaxAcceptBackoff));
    backoff_timer.expires_after(backoff);
    backoff_timer.async_wait([self = shared_from_this()](boost::system::error_code) {
      if (self->stopping()) return self->finishListening({});
      self->accept();
    });
    return;
  }
  backoff = Clock::duration::zero();
  admit(std::move(sock));
  accept();
}

void HttpServer::Impl::admit(tcp::socket sock) {
  boost::system::error_code ec;
  // Replies go out as header and body writes; do not let the second wait for an ACK.
  sock.set_option(tcp::no_delay(true), ec);
  if (tls) {
    auto ctx = tls->Current();
    return start(std::make_shared<Session<TlsStream>>(shared_from_this(), std::move(sock), ctx));
  }
  start(std::make_shared<Session<PlainStream>>(shared_from_this(), std::move(sock)));
}

template <class S>
void HttpServer::Impl::start(std::shared_ptr<S> session) {
  ConnTable::Admission a;
  {
    std::lock_guard lock(mu);
    a = conns.Admit(
        [weak = std::weak_ptr<S>(session)] {
          if (auto s = weak.lock()) s->Close();
        },
        Clock::now());
  }
  if (a.evict) a.evict();
  if (!a.admitted) {
    LOG_DEBUG("Refused an HTTP connection: all {} connections are serving requests", conns.cap());
    return;  // the session closes its socket as it goes
  }
  session->Start(a.id);
}

void HttpServer::Impl::finishListening(std::optional<base::Error> err) {
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  backoff_timer.cancel();
  std::lock_guard lock(mu);
  if (listener_done) return;
  listener_done = true;
  if (!shutting_down) listen_error = std::move(err);
  releaseWorkIfDone();
  cv.notify_all();
}

HttpServer::HttpServer(std::string addr, Handler handler, HttpLimits limits,
                       std::shared_ptr<TlsContextSource> tls)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler), limits, std::move(tls))) {}

HttpServer::~HttpServer() {
  // Whatever still runs ends: the I/O threads stop once the last connection has closed.
  std::vector<ConnTable::CloseFn> victims;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopListening();
    victims = impl_->conns.CloseAll();
    impl_->releaseWorkIfDone();
  }
  for (auto& v : victims) v();
}

const std::string& HttpServer::Addr() const {
  return impl_->addr;
}

base::Status HttpServer::ListenAndServe() {
  Impl& s = *impl_;
  if (s.stopping()) return ErrServerClosed();
  auto l = Listen(s.accept_strand, s.addr);
  if (!l.ok()) return l.error();
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down || s.listening) return ErrServerClosed();
    s.acceptor.emplace(std::move(l->acceptor));
    s.where = l->where;
    s.listening = true;
    s.work.emplace(asio::make_work_guard(s.ioc));
  }
  asio::post(s.accept_strand, [self = impl_] { self->accept(); });
  for (int i = 0; i < kIoThreads; ++i) {
    try {
      // Detached and owning the server's state: connections may outlive the server object.
      std::thread([self = impl_] { self->ioc.run(); }).detach();
    } catch (const std::system_error& e) {
      if (i > 0) break;  // one thread serves too, only slower
      std::lock_guard lock(s.mu);
      s.stopListening();
      s.work.reset();
      return base::Error(std::string("http: no thread to serve: ") + e.what());
    }
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.listener_done; });
  if (s.listen_error) return *s.listen_error;
  return ErrServerClosed();
}

base::Status HttpServer::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  const auto deadline = Clock::now() + toClock(timeout);
  std::unique_lock lock(s.mu);
  s.stopListening();
  for (;;) {
    auto victims = s.conns.ClosableForStop(Clock::now(), kNewConnGrace);
    if (!victims.empty()) {
      lock.unlock();
      for (auto& v : victims) v();
      victims.clear();
      lock.lock();
    }
    if (s.conns.Empty() && (!s.listening || s.listener_done)) {
      s.releaseWorkIfDone();
      return {};
    }
    const auto now = Clock::now();
    if (now >= deadline) return base::DeadlineExceeded();
    // New connections turn closable with time, without any event: look again now and then.
    s.cv.wait_until(lock, std::min(deadline, now + 100ms));
  }
}

}  // namespace server
