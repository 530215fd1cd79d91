// The writing of a connection's replies: the status line and headers, a body made whole or sent
// in chunks while it is made, within the write time, a watch that drops a reply the client takes
// none of, and what a reply holds, let go the moment it ends.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/body_pipe.h"
#include "server/http_server_impl.h"
#include "server/stall_watch.h"

namespace server {

// Statuses without a body: 1xx, 204, 304.
bool BodyAllowed(int status);

// The status line and headers of `w` into `msg`: all but its Connection header, which the
// keep-alive decision sets, and a Date unless it has one.
void FillHead(http::response_header<>& msg, const HttpRequest& req, const ResponseWriter& w);

// The head of a body sent in chunks.
void FillChunkedHead(http::response<http::empty_body>& msg, const HttpRequest& req,
                     const ResponseWriter& w, bool keep_alive);

// The same head as the bytes that go out.
std::string ChunkedHeadText(const HttpRequest& req, const ResponseWriter& w, bool keep_alive);

// On the worker: `produce` encodes the body into `pipe` while the connection sends what it made
// so far; a slow client holds it back, a closed connection stops it. The body's sources are gone
// when it returns.
void FillPipe(BodyPipe& pipe, BodyProducer produce, Clock::time_point until);

// How a body written straight from the worker ended.
enum class Streamed {
  kWhole,
  kTimeout,  // the write time passed, or the client took nothing for the stall time
  kCut,      // the encoder stopped, or the connection failed or was shut down under the writer
};

// On the worker: `head` and then each piece of `produce` as a chunk, written to socket `fd` as
// the encoder makes them, by `until` and without a stall. The body's sources are gone when it
// returns.
Streamed WriteChunked(int fd, std::string_view head, BodyProducer produce, Clock::time_point until,
                      Clock::duration stall);

// Writes the replies of the connection `Conn`, on its strand but for StreamDirect. Each
// completion holds the connection and runs in its guarded(); the connection hears how the reply
// ended: afterReply() once it is whole in the kernel, dropped(ec, what) when a write failed,
// closeNow() when it was cut or stalled, closeGracefully() after one of the server's own replies.
template <class Stream, class Conn>
class ReplyWriter {
 public:
  ReplyWriter(Conn& conn, Stream& stream, const HttpLimits& limits)
      : conn_(conn), stream_(stream), limits_(limits), stall_timer_(stream.get_executor()) {}
  ~ReplyWriter() {
    if (pipe_) pipe_->Close();
  }
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // A reply is on its way from the strand.
  bool Replying() const { return replying_; }

  // A body made whole.
  void SendWhole(const HttpRequest& req, ResponseWriter& w, bool keep_alive) {
    reply_.emplace();
    FillHead(*reply_, req, w);
    body_ = w.TakeSharedBody();
    if (BodyAllowed(w.status())) {
      reply_->content_length(body_->size());
      if (req.method != "HEAD") reply_->body() = {body_->data(), body_->size()};
    }
    reply_->keep_alive(keep_alive);
    serializer_.emplace(*reply_);
    start();
    writeSome();
  }

  // The head at once, then the body's chunks as the encoder hands them over through `pipe`.
  void SendStreamed(const HttpRequest& req, const ResponseWriter& w, bool keep_alive,
                    std::shared_ptr<BodyPipe> pipe) {
    pipe_ = std::move(pipe);
    stream_head_.emplace();
    FillChunkedHead(*stream_head_, req, w, keep_alive);
    head_serializer_.emplace(*stream_head_);
    start();
    armWrite();
    http::async_write_header(stream_, *head_serializer_, written(&ReplyWriter::nextChunk));
  }

  // On the worker, over plain TCP, while the connection leaves the socket to it: the head and
  // the body in chunks, written to the socket as the encoder makes them. A slow client holds the
  // encoder back; a close shuts the socket down under the writer, which stops it.
  Streamed StreamDirect(const HttpRequest& req, ResponseWriter& w, bool keep_alive) {
    const std::string head = ChunkedHeadText(req, w, keep_alive);
    setLinger(true);
    return WriteChunked(lowest().socket().native_handle(), head, w.TakeProducer(),
                        Clock::now() + toClock(limits_.write_timeout),
                        toClock(limits_.write_stall_timeout));
  }

  // One of the server's own replies to a request it does not serve, then the orderly close.
  void SendRawThenClose(std::string_view raw) {
    lowest().expires_after(toClock(limits_.write_stall_timeout));
    writing_ = true;
    asio::async_write(stream_, asio::buffer(raw.data(), raw.size()),
                      [this, self = conn_.shared_from_this()](boost::system::error_code, size_t) {
                        self->guarded([&] {
                          writing_ = false;
                          self->closeGracefully();
                        });
                      });
  }

  // The reply is whole in the kernel: an orderly close must deliver it.
  void Done() {
    setLinger(false);
    Release();
  }

  // Ends the reply in progress: its timer, its body and its pipe go at once. A write still in
  // flight holds the buffers it writes from; they go when it completes, as it soon does once the
  // socket is closed.
  void Release() {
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

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void setLinger(bool reset_on_close) {
    boost::system::error_code ec;
    lowest().socket().set_option(asio::socket_base::linger(reset_on_close, 0), ec);
  }

  void start() {
    write_until_ = Clock::now() + toClock(limits_.write_timeout);
    // Should the reply be cut, the socket closes with a reset, so that the kernel does not go on
    // offering the rest of it to a client that takes none.
    setLinger(true);
    handed_ = 0;
    stall_ = StallWatch(toClock(limits_.write_stall_timeout), Clock::now());
    replying_ = true;
    watchStall();
  }

  // Each write of the reply ends within the write time.
  void armWrite() {
    lowest().expires_at(write_until_);
    writing_ = true;
  }

  // The completion of a write of the reply: counts what the kernel took, and goes on with `next`
  // unless the write failed.
  auto written(void (ReplyWriter::*next)()) {
    return [this, next, self = conn_.shared_from_this()](boost::system::error_code ec, size_t n) {
      self->guarded([&] {
        writing_ = false;
        handed_ += n;
        if (ec) return self->dropped(ec, "a reply not taken");
        (this->*next)();
      });
    };
  }

  void nextChunk() {
    if (!pipe_) return;  // closed meanwhile
    auto ready = [this, self = conn_.shared_from_this()] {
      asio::post(stream_.get_executor(), [this, self] { self->guarded([&] { nextChunk(); }); });
    };
    switch (pipe_->Take(pieces_, std::move(ready))) {
      case BodyPipe::Taken::kWait:
        return;
      case BodyPipe::Taken::kCut:
        return conn_.closeNow();
      case BodyPipe::Taken::kData:
        armWrite();
        piece_buffers_.clear();
        for (const std::string& p : pieces_) piece_buffers_.emplace_back(p.data(), p.size());
        // A view of the buffers: the chunk keeps its sequence by value.
        return asio::async_write(
            stream_, http::make_chunk(std::span<const asio::const_buffer>(piece_buffers_)),
            written(&ReplyWriter::nextChunk));
      case BodyPipe::Taken::kEnd:
        armWrite();
        return asio::async_write(stream_, http::make_chunk_last(), written(&ReplyWriter::finished));
    }
  }

  // Written piece by piece within the write time; a watchdog drops the reply sooner when the
  // client took none of it for the stall time.
  void writeSome() {
    armWrite();
    http::async_write_some(stream_, *serializer_, written(&ReplyWriter::wroteSome));
  }
  void wroteSome() {
    if (!serializer_->is_done()) return writeSome();
    finished();
  }

  void finished() { conn_.afterReply(); }

  void watchStall() {
    stall_timer_.expires_after(stall_.CheckEvery());
    stall_timer_.async_wait([this, self = conn_.shared_from_this()](boost::system::error_code ec) {
      if (ec || !replying_) return;  // the reply is done (or the timer cancelled)
      self->guarded([&] {
        const uint64_t unacknowledged = UnacknowledgedBytes(lowest().socket().native_handle());
        // A streamed reply waiting for its encoder has nothing the client could take.
        const bool offered = writing_ || unacknowledged > 0;
        if (stall_.Stalled(Clock::now(), handed_, unacknowledged, offered)) {
          LOG_DEBUG("Closed the HTTP connection from {}: a reply not taken in time",
                    self->peerText());
          return self->closeNow();
        }
        watchStall();
      });
    });
  }

  Conn& conn_;
  Stream& stream_;
  const HttpLimits& limits_;
  Clock::time_point write_until_;
  asio::steady_timer stall_timer_;
  StallWatch stall_;
  bool replying_ = false;
  bool writing_ = false;  // a write of the reply is in flight
  uint64_t handed_ = 0;   // bytes of this reply given to the kernel
  // A body made whole.
  std::optional<http::response<http::span_body<const char>>> reply_;
  std::shared_ptr<const std::string> body_;
  std::optional<http::serializer<false, http::span_body<const char>>> serializer_;
  // A streamed body: its head, then chunks taken from the encoder through the pipe.
  std::optional<http::response<http::empty_body>> stream_head_;
  std::optional<http::response_serializer<http::empty_body>> head_serializer_;
  std::shared_ptr<BodyPipe> pipe_;
  std::vector<std::string> pieces_;                // the chunk being written
  std::vector<asio::const_buffer> piece_buffers_;  // and its pieces as buffers
};

}  // namespace server
