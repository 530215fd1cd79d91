// One HTTP connection over a plain or TLS stream: requests read in time and handed to a worker,
// their replies written by its ReplyWriter, and the connection closed by its rules.
#pragma once

#include "server/body_pipe.h"
#include "server/http_server_impl.h"
#include "server/reply_writer.h"
#include "server/request_parser.h"

namespace server {

// One connection: read a request (head and body, in time), hand it to a worker, write the reply
// (in time), and again while the connection is kept alive. Runs on its own strand. Over TLS the
// handshake comes first, within the time for the first request's head.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock) requires(!kTls)
      : Session(nullptr, std::move(srv), std::move(sock)) {}
  // The connection keeps the context it started with, also when a renewed one replaces it.
  Session(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock,
          std::shared_ptr<asio::ssl::context> ctx) requires(kTls)
      : Session(std::move(ctx), std::move(srv), std::move(sock)) {}
  ~Session() {
    if (id_) srv_->forget(*id_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start(ConnTable::Id id) {
    id_ = id;
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      self->guarded([&] {
        if constexpr (kTls) {
          self->handshake();
        } else {
          self->waitForRequest();
        }
      });
    });
  }
  // Safe from any thread. Unless `at_once`, a request being handled is answered first and the
  // connection closes after its reply.
  void Close(bool at_once) {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), at_once] {
      self->guarded([&] {
        if (!at_once && (self->in_worker_ || self->reply_.Replying())) {
          self->close_after_reply_ = true;
          return;
        }
        self->closeNow();
      });
    });
  }

 private:
  friend class ReplyWriter<Stream, Session>;

  // Both kinds: `ctx` is null for plain TCP.
  Session(std::shared_ptr<asio::ssl::context> ctx, std::shared_ptr<HttpServer::Impl> srv,
          tcp::socket sock)
      : srv_(std::move(srv)),
        limits_(srv_->limits),
        ctx_(std::move(ctx)),
        stream_(open(std::move(sock), ctx_.get())),
        buf_(kMaxHeaderBytes + limits_.max_body_bytes + kReadChunk),
        accepted_(Clock::now()),
        reply_(*this, stream_, limits_) {
    boost::system::error_code ec;
    peer_ = lowest().socket().remote_endpoint(ec);
  }
  static Stream open(tcp::socket sock, asio::ssl::context* ctx) {
    if constexpr (kTls) {
      return Stream(std::move(sock), *ctx);
    } else {
      return Stream(std::move(sock));
    }
  }

  // Runs the work of a completion on the strand: whatever it throws (an allocation, a field a
  // container cannot hold) ends this connection only, never the thread that serves them all.
  template <class F>
  void guarded(F&& work) noexcept {
    try {
      work();
    } catch (const std::exception& e) {
      LOG_DEBUG("Closed the HTTP connection from {}: {}", peerText(), TypeName(e));
      closeNow();
    } catch (...) {
      LOG_DEBUG("Closed the HTTP connection from {}: {}", peerText(), "an unknown error");
      closeNow();
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void handshake() {
    lowest().expires_at(accepted_ + toClock(limits_.read_header_timeout));
    stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](
                                                                boost::system::error_code ec) {
      self->guarded([&] {
        if (ec) {
          LOG_DEBUG("Closed the HTTP connection from {}: no TLS handshake: {}", self->peerText(),
                    ec.message());
          return self->closeNow();
        }
        self->waitForRequest();
      });
    });
  }

  void waitForRequest() {
    if (buf_.size() > 0) return readRequest(Clock::now());  // a pipelined request
    const auto until = first_ ? accepted_ + toClock(limits_.read_header_timeout) : idleUntil();
    lowest().expires_at(until);
    stream_.async_read_some(buf_.prepare(kReadChunk), [self = this->shared_from_this()](
                                                          boost::system::error_code ec, size_t n) {
      self->guarded([&] {
        self->buf_.commit(n);
        if (ec) return self->dropped(ec, "no request");
        self->srv_->setState(*self->id_, ConnState::kReading);
        self->readRequest(self->first_ ? self->accepted_ : Clock::now());
      });
    });
  }

  Clock::time_point idleUntil() const { return Clock::now() + toClock(limits_.idle_timeout); }

  void readRequest(Clock::time_point started) {
    parser_.emplace();
    lowest().expires_at(started + toClock(limits_.read_header_timeout));
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
          self->guarded([&] { self->onHead(ec); });
        });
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
                       self->guarded([&] {
                         if (ec) return self->failed(ec);
                         self->dispatch();
                       });
                     });
  }

  void failed(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return reply_.SendRawThenClose(kReply431);
    }
    if (ec == http::error::body_limit) return reply_.SendRawThenClose(kReply413);
    if (ec == beast::error::timeout || connectionGone(ec)) {
      return dropped(ec, "an incomplete request");
    }
    reply_.SendRawThenClose(kReply400);
  }

  void dispatch() {
    auto req = parser_->TakeRequest();
    if (!req) return reply_.SendRawThenClose(kReply400);
    req->received = Clock::now();
    boost::system::error_code ec;
    req->peer = peer_.address().to_string(ec);
    keep_alive_ = parser_->keep_alive() && keep_alive_after_;
    keep_alive_after_ = true;
    parser_.reset();
    // A long head grew the buffer: an idle connection keeps no more than a short one.
    if (buf_.capacity() > kKeptReadBuffer) buf_.shrink_to_fit();
    first_ = false;
    srv_->setState(*id_, ConnState::kActive);
    in_worker_ = true;
    const bool taken =
        srv_->workers.Post([self = this->shared_from_this(), r = std::move(*req)]() mutable {
          self->handle(std::move(r));
        });
    if (!taken) {
      in_worker_ = false;
      closeNow();  // no thread to serve it: better closed than held for ever
    }
  }

  // From the worker: runs `fn` on the connection's strand, which has the socket back; a close
  // asked for meanwhile is carried out instead.
  template <class F>
  void backFromWorker(F fn) {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), fn = std::move(fn)]() mutable {
                 self->guarded([&] {
                   self->in_worker_ = false;
                   if (self->close_asked_) return self->closeNow();
                   fn(*self);
                 });
               });
  }

  // On a worker.
  void handle(HttpRequest req) {
    auto w = std::make_shared<ResponseWriter>();
    try {
      srv_->handler(*w, req);
      // A streamed body goes out in chunks to an HTTP/1.1 GET; a HEAD request (whose
      // Content-Length tells the body's size), an HTTP/1.0 client and any beyond the streams
      // that may hold a worker at once get it whole.
      if (w->Streams() && (req.method == "HEAD" || req.version < 11 || !BodyAllowed(w->status()) ||
                           !srv_->tryStartStream(limits_.max_streams))) {
        switch (w->BufferStream(srv_->reply_memory)) {
          case ResponseWriter::Buffered::kWhole:
            break;
          case ResponseWriter::Buffered::kCut:
            return backFromWorker([](Session& s) { s.closeNow(); });
          case ResponseWriter::Buffered::kNoRoom:
            LOG_DEBUG(
                "Answered the HTTP request from {} with 503: the replies in flight hold {} "
                "bytes, no room for another one in time",
                peerText(), srv_->reply_memory->Held());
            return backFromWorker([](Session& s) { s.reply_.SendRawThenClose(kReply503); });
        }
      }
    } catch (const std::exception&) {
      // A failing handler or allocation ends this connection only.
      return backFromWorker([](Session& s) { s.closeNow(); });
    }
    if (!w->Streams()) {
      return backFromWorker([req = std::move(req), w](Session& s) {
        s.reply_.SendWhole(req, *w, s.keepAliveAfter(*w));
      });
    }
    // Over TLS the records are sealed by the stream on the connection's strand, so the body goes
    // there through a pipe; plain TCP is written straight from here.
    if constexpr (kTls) {
      streamThroughPipe(std::move(req), std::move(w));
    } else {
      streamDirect(req, *w);
    }
  }

  // On the worker: encodes the body while the connection sends what it made so far.
  void streamThroughPipe(HttpRequest req, std::shared_ptr<ResponseWriter> w) {
    auto pipe = std::make_shared<BodyPipe>(kPipeBytes);
    auto produce = w->TakeProducer();
    const auto until = Clock::now() + toClock(limits_.write_timeout);
    backFromWorker([req = std::move(req), w, pipe](Session& s) {
      s.reply_.SendStreamed(req, *w, s.keepAliveAfter(*w), pipe);
    });
    FillPipe(*pipe, std::move(produce), until);
    srv_->streamEnded();
  }

  // On the worker, over plain TCP: the body written to the socket as the encoder makes it.
  void streamDirect(const HttpRequest& req, ResponseWriter& w) {
    const Streamed sent = reply_.StreamDirect(req, w, keepAliveAfter(w));
    srv_->streamEnded();
    backFromWorker([sent](Session& s) {
      if (sent == Streamed::kWhole) return s.afterReply();
      if (sent == Streamed::kTimeout) return s.dropped(beast::error::timeout, "a reply not taken");
      s.closeNow();
    });
  }

  // Whether the connection stays open after the reply `w`, decided as its head is made.
  bool keepAliveAfter(const ResponseWriter& w) {
    keep_alive_ = keep_alive_ && !close_after_reply_ && !srv_->stopping() && !asksToClose(w);
    return keep_alive_;
  }

  void afterReply() {
    reply_.Done();
    if (!keep_alive_ || close_after_reply_) return closeGracefully();
    srv_->setState(*id_, ConnState::kIdle);
    waitForRequest();
  }

  void dropped(const boost::system::error_code& ec, const char* what) {
    if (ec == beast::error::timeout) {
      LOG_DEBUG("Closed the HTTP connection from {}: {} in time", peerText(), what);
    }
    closeNow();
  }

  std::string peerText() const { return EndpointText(peer_); }

  // The reply may still be on its way in the kernel: closing a socket with unread bytes (requests
  // pipelined behind it, a body not read) makes the kernel send a reset and drop what it has not
  // sent yet. So the sending side is shut first and what the client still sends is read and
  // dropped until it closes, for a bounded time and volume.
  void closeGracefully() {
    reply_.Release();
    boost::system::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return lowest().close();
    if (id_) srv_->setState(*id_, ConnState::kIdle);  // nothing in progress: the first to make room
    buf_.clear();
    lowest().expires_after(kLingerTime);
    drain(0);
  }
  void drain(size_t drained) {
    lowest().async_read_some(buf_.prepare(kReadChunk), [self = this->shared_from_this(), drained](
                                                           boost::system::error_code ec, size_t n) {
      self->guarded([&] {
        self->buf_.clear();
        if (ec || drained + n > kMaxLingerBytes) return self->lowest().close();
        self->drain(drained + n);
      });
    });
  }
  void closeNow() {
    reply_.Release();
    boost::system::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    if (in_worker_) {
      // The worker may be writing to the socket: the shutdown stops it, and the socket is closed
      // once the worker gives it back, so that its number is not reused under the worker.
      close_asked_ = true;
      return;
    }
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
  std::optional<RequestParser> parser_;
  bool close_after_reply_ = false;  // the server closes it to make room or to stop
  bool in_worker_ = false;          // a worker serves a request and may write to the socket
  bool close_asked_ = false;        // while it did
  ReplyWriter<Stream, Session> reply_;
};

}  // namespace server
