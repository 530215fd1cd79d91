// One HTTP connection over a plain or TLS stream: requests read in time, replies written in
// time.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>

#include <array>
#include <charconv>
#include <span>

#include "server/body_pipe.h"
#include "server/http_server_impl.h"
#include "server/request_parser.h"
#include "server/socket_writer.h"
#include "server/stall_watch.h"

namespace server {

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
    if (pipe_) pipe_->Close();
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
        if (!at_once && (self->in_worker_ || self->replying_)) {
          self->close_after_reply_ = true;
          return;
        }
        self->closeNow();
      });
    });
  }

 private:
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
      return replyRawAndClose(kReply431);
    }
    if (ec == http::error::body_limit) return replyRawAndClose(kReply413);
    if (ec == beast::error::timeout || connectionGone(ec)) {
      return dropped(ec, "an incomplete request");
    }
    replyRawAndClose(kReply400);
  }

  void dispatch() {
    auto req = parser_->TakeRequest();
    if (!req) return replyRawAndClose(kReply400);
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
      if (w->Streams() && (req.method == "HEAD" || req.version < 11 || !bodyAllowed(w->status()) ||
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
            return backFromWorker([](Session& s) { s.replyRawAndClose(kReply503); });
        }
      }
    } catch (const std::exception&) {
      // A failing handler or allocation ends this connection only.
      return backFromWorker([](Session& s) { s.closeNow(); });
    }
    if (!w->Streams()) {
      return backFromWorker([req = std::move(req), w](Session& s) { s.sendReply(req, *w); });
    }
    // Over TLS the records are sealed by the stream on the connection's strand, so the body goes
    // there through a pipe; plain TCP is written straight from here.
    if constexpr (kTls) {
      streamThroughPipe(std::move(req), std::move(w));
    } else {
      streamDirect(req, *w);
    }
  }

  // On the worker: encodes the body while the connection sends what it made so far; a slow
  // client holds it back, a closed connection stops it.
  void streamThroughPipe(HttpRequest req, std::shared_ptr<ResponseWriter> w) {
    auto pipe = std::make_shared<BodyPipe>(kPipeBytes);
    auto produce = w->TakeProducer();
    const auto until = Clock::now() + toClock(limits_.write_timeout);
    backFromWorker(
        [req = std::move(req), w, pipe](Session& s) { s.sendStreamHead(req, *w, pipe); });
    bool whole = false;
    try {
      whole = produce([&](std::string& piece) { return pipe->Push(piece, until); });
    } catch (const std::exception&) {
      // Cut short: the client sees a chunked body without its end.
    }
    pipe->Finish(whole);
    produce = nullptr;  // the body's sources go with it
    srv_->streamEnded();
  }

  // On the worker, over plain TCP: the head and then each piece as a chunk, written to the
  // socket as the encoder makes them. A slow client holds the encoder back; a close shuts the
  // socket down under the writer, which stops it.
  void streamDirect(const HttpRequest& req, ResponseWriter& w) {
    http::response<http::empty_body> msg;
    head(msg, req, w);
    msg.chunked(true);
    msg.keep_alive(keep_alive_);
    http::fields::writer head_bytes(msg, msg.version(), msg.result_int());
    const std::string head_text = beast::buffers_to_string(head_bytes.get());
    std::string_view unsent_head = head_text;  // goes out with the first chunk
    setLinger(true);
    SocketWriter out(lowest().socket().native_handle(),
                     Clock::now() + toClock(limits_.write_timeout),
                     toClock(limits_.write_stall_timeout));
    auto result = SocketWriter::Result::kOk;
    auto produce = w.TakeProducer();
    bool whole = false;
    try {
      whole = produce([&](std::string& piece) {
        if (piece.empty()) return true;  // an empty chunk would end the body
        std::array<char, 20> size{};
        auto [end, _] = std::to_chars(size.data(), size.data() + size.size() - 2, piece.size(), 16);
        *end++ = '\r';
        *end++ = '\n';
        const std::string_view parts[] = {unsent_head, {size.data(), end}, piece, "\r\n"};
        unsent_head = {};
        result = out.Write(parts);
        piece.clear();
        return result == SocketWriter::Result::kOk;
      });
      if (whole) {
        const std::string_view parts[] = {unsent_head, "0\r\n\r\n"};
        result = out.Write(parts);
      }
    } catch (const std::exception&) {
      whole = false;  // cut short: the client sees a chunked body without its end
    }
    produce = nullptr;  // the body's sources go with it
    srv_->streamEnded();
    backFromWorker([ok = whole && result == SocketWriter::Result::kOk, result](Session& s) {
      if (ok) return s.afterReply();
      if (result == SocketWriter::Result::kTimeout) {
        return s.dropped(beast::error::timeout, "a reply not taken");
      }
      s.closeNow();
    });
  }

  static bool bodyAllowed(int status) {
    // Statuses without a body: 1xx, 204, 304.
    return !(status < 200 || status == 204 || status == 304);
  }

  // The status line and headers of `w` into `msg`, and whether the connection stays open.
  template <class Message>
  void head(Message& msg, const HttpRequest& req, const ResponseWriter& w) {
    msg.result(static_cast<http::status>(w.status()));
    msg.version(req.version);
    for (const auto& [k, v] : w.headers()) {
      if (http::string_to_field(k) == http::field::connection) continue;
      msg.insert(k, v);
    }
    if (!w.HasHeader("Date")) msg.set(http::field::date, httpDate());
    keep_alive_ = keep_alive_ && !close_after_reply_ && !srv_->stopping() && !asksToClose(w);
  }

  void sendReply(const HttpRequest& req, ResponseWriter& w) {
    reply_.emplace();
    head(*reply_, req, w);
    body_ = w.TakeSharedBody();
    if (bodyAllowed(w.status())) {
      reply_->content_length(body_->size());
      if (req.method != "HEAD") reply_->body() = {body_->data(), body_->size()};
    }
    reply_->keep_alive(keep_alive_);
    serializer_.emplace(*reply_);
    startReply();
    writeSome();
  }

  void startReply() {
    write_until_ = Clock::now() + toClock(limits_.write_timeout);
    // Should the reply be cut, the socket closes with a reset, so that the kernel does not go on
    // offering the rest of it to a client that takes none.
    setLinger(true);
    handed_ = 0;
    stall_ = StallWatch(toClock(limits_.write_stall_timeout), Clock::now());
    replying_ = true;
    watchStall();
  }

  // The head at once, then the body's chunks as the encoder hands them over.
  void sendStreamHead(const HttpRequest& req, ResponseWriter& w, std::shared_ptr<BodyPipe> pipe) {
    pipe_ = std::move(pipe);
    stream_head_.emplace();
    head(*stream_head_, req, w);
    stream_head_->chunked(true);
    stream_head_->keep_alive(keep_alive_);
    head_serializer_.emplace(*stream_head_);
    startReply();
    lowest().expires_at(write_until_);
    writing_ = true;
    http::async_write_header(
        stream_, *head_serializer_,
        [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
          self->guarded([&] {
            self->writing_ = false;
            self->handed_ += n;
            if (ec) return self->dropped(ec, "a reply not taken");
            self->nextChunk();
          });
        });
  }

  void nextChunk() {
    if (!pipe_) return;  // closed meanwhile
    auto ready = [self = this->shared_from_this()] {
      asio::post(self->stream_.get_executor(),
                 [self] { self->guarded([&] { self->nextChunk(); }); });
    };
    auto written = [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
      self->guarded([&] {
        self->writing_ = false;
        self->handed_ += n;
        if (ec) return self->dropped(ec, "a reply not taken");
        self->nextChunk();
      });
    };
    switch (pipe_->Take(pieces_, std::move(ready))) {
      case BodyPipe::Taken::kWait:
        return;
      case BodyPipe::Taken::kCut:
        return closeNow();
      case BodyPipe::Taken::kData:
        lowest().expires_at(write_until_);
        writing_ = true;
        piece_buffers_.clear();
        for (const std::string& p : pieces_) piece_buffers_.emplace_back(p.data(), p.size());
        // A view of the buffers: the chunk keeps its sequence by value.
        return asio::async_write(
            stream_, http::make_chunk(std::span<const asio::const_buffer>(piece_buffers_)),
            std::move(written));
      case BodyPipe::Taken::kEnd:
        lowest().expires_at(write_until_);
        writing_ = true;
        return asio::async_write(
            stream_, http::make_chunk_last(),
            [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
              self->guarded([&] {
                self->writing_ = false;
                self->handed_ += n;
                if (ec) return self->dropped(ec, "a reply not taken");
                self->afterReply();
              });
            });
    }
  }

  // Written piece by piece within the write time; a watchdog drops the reply sooner when the
  // client took none of it for the stall time.
  void writeSome() {
    lowest().expires_at(write_until_);
    writing_ = true;
    http::async_write_some(
        stream_, *serializer_,
        [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
          self->guarded([&] {
            self->writing_ = false;
            self->handed_ += n;
            if (ec) return self->dropped(ec, "a reply not taken");
            if (!self->serializer_->is_done()) return self->writeSome();
            self->afterReply();
          });
        });
  }

  void watchStall() {
    stall_timer_.expires_after(stall_.CheckEvery());
    stall_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->replying_) return;  // the reply is done (or the timer cancelled)
      self->guarded([&] {
        const uint64_t unacknowledged =
            UnacknowledgedBytes(self->lowest().socket().native_handle());
        // A streamed reply waiting for its encoder has nothing the client could take.
        const bool offered = self->writing_ || unacknowledged > 0;
        if (self->stall_.Stalled(Clock::now(), self->handed_, unacknowledged, offered)) {
          LOG_DEBUG("Closed the HTTP connection from {}: a reply not taken in time",
                    self->peerText());
          return self->closeNow();
        }
        self->watchStall();
      });
    });
  }

  void afterReply() {
    setLinger(false);  // the reply is whole in the kernel: an orderly close must deliver it
    releaseReply();
    if (!keep_alive_ || close_after_reply_) return closeGracefully();
    srv_->setState(*id_, ConnState::kIdle);
    waitForRequest();
  }

  // Ends the reply in progress: its timer, its body and its pipe go at once. A write still in
  // flight holds the buffers it writes from; they go when it completes, as it soon does once the
  // socket is closed.
  void releaseReply() {
    stall_timer_.cancel();
    replying_ = false;
    if (pipe_) {
      pipe_->Close();  // the encoder stops
      pipe_.reset();
    }
    if (writing_) return;
    serializer_.reset();
    reply_.reset();
    body_.reset();
    head_serializer_.reset();
    stream_head_.reset();
    // An idle connection holds no piece of a body.
    std::vector<std::string>().swap(pieces_);
    std::vector<asio::const_buffer>().swap(piece_buffers_);
  }

  void replyRawAndClose(std::string_view raw) {
    lowest().expires_after(toClock(limits_.write_stall_timeout));
    writing_ = true;
    asio::async_write(stream_, asio::buffer(raw.data(), raw.size()),
                      [self = this->shared_from_this()](boost::system::error_code, size_t) {
                        self->guarded([&] {
                          self->writing_ = false;
                          self->closeGracefully();
                        });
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

  // The reply may still be on its way in the kernel: closing a socket with unread bytes (requests
  // pipelined behind it, a body not read) makes the kernel send a reset and drop what it has not
  // sent yet. So the sending side is shut first and what the client still sends is read and
  // dropped until it closes, for a bounded time and volume.
  void closeGracefully() {
    releaseReply();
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
    releaseReply();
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
  std::optional<http::response<http::span_body<const char>>> reply_;
  std::shared_ptr<const std::string> body_;
  std::optional<http::serializer<false, http::span_body<const char>>> serializer_;
  bool close_after_reply_ = false;  // the server closes it to make room or to stop
  Clock::time_point write_until_;
  asio::steady_timer stall_timer_;
  // A streamed reply: its head, then chunks taken from the encoder through the pipe.
  std::optional<http::response<http::empty_body>> stream_head_;
  std::optional<http::response_serializer<http::empty_body>> head_serializer_;
  std::shared_ptr<BodyPipe> pipe_;
  std::vector<std::string> pieces_;                // the chunk being written
  std::vector<asio::const_buffer> piece_buffers_;  // and its pieces as buffers
  bool in_worker_ = false;    // a worker serves a request and may write to the socket
  bool close_asked_ = false;  // while it did
  bool replying_ = false;
  bool writing_ = false;  // a write of the reply is in flight
  uint64_t handed_ = 0;   // bytes of this reply given to the kernel
  StallWatch stall_;
};

}  // namespace server
