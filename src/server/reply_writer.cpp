/*
 * Builds reply heads and sends bodies that a producer makes piece by piece, handing each piece to
 * a callback. FillPipe passes the pieces to a BodyPipe for another thread of control to send,
 * while WriteChunked frames them as HTTP chunks and writes them to the socket itself. In both, the
 * callback's result tells the producer whether to go on, and an exception counts as an incomplete
 * body.
 */
#include "server/reply_writer.h"

#include <boost/beast/core/buffers_to_string.hpp>

#include <array>
#include <charconv>
#include <ctime>

#include "server/socket_writer.h"

namespace server {

namespace {

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills a local struct, so workers can build heads at the same time.
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

bool BodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

void FillHead(http::response_header<>& msg, const HttpRequest& req, const ResponseWriter& w) {
  msg.result(static_cast<http::status>(w.status()));
  msg.version(req.version);
  for (const auto& [k, v] : w.headers()) {
    // Left out because the callers' keep_alive decision sets this field.
    if (http::string_to_field(k) == http::field::connection) continue;
    msg.insert(k, v);
  }
  if (!w.HasHeader("Date")) msg.set(http::field::date, httpDate());
}

void FillChunkedHead(http::response<http::empty_body>& msg, const HttpRequest& req,
                     const ResponseWriter& w, bool keep_alive) {
  FillHead(msg, req, w);
  msg.chunked(true);
  msg.keep_alive(keep_alive);
}

std::string ChunkedHeadText(const HttpRequest& req, const ResponseWriter& w, bool keep_alive) {
  http::response<http::empty_body> msg;
  FillChunkedHead(msg, req, w, keep_alive);
  http::fields::writer head_bytes(msg, msg.version(), msg.result_int());
  return beast::buffers_to_string(head_bytes.get());
}

void FillPipe(BodyPipe& pipe, BodyProducer produce, Clock::time_point until) {
  bool whole = false;
  try {
    whole = produce([&](std::string& piece) { return pipe.Push(piece, until); });
  } catch (const std::exception&) {
    // Cut short: the client sees a chunked body without its end.
  }
  // Reached after an exception too, with `whole` still false.
  pipe.Finish(whole);
  produce = nullptr;  // the body's sources go with it
}

Streamed WriteChunked(int fd, std::string_view head, BodyProducer produce, Clock::time_point until,
                      Clock::duration stall) {
  std::string_view unsent_head = head;  // goes out with the first chunk
  SocketWriter out(fd, until, stall);
  auto result = SocketWriter::Result::kOk;
  bool whole = false;
  try {
    whole = produce([&](std::string& piece) {
      if (piece.empty()) return true;  // an empty chunk would end the body
      std::array<char, 20> size{};
      // A 64-bit size needs at most 16 hex digits, so 18 bytes are enough and two remain for the
      // line end: 300 bytes give "12c".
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
      // If no piece was sent, the head is still unsent and goes out with this last chunk.
      const std::string_view parts[] = {unsent_head, "0\r\n\r\n"};
      result = out.Write(parts);
    }
  } catch (const std::exception&) {
    whole = false;  // cut short: the client sees a chunked body without its end
  }
  produce = nullptr;  // the body's sources go with it
  if (whole && result == SocketWriter::Result::kOk) return Streamed::kWhole;
  // A producer that failed by itself leaves `result` at kOk and so ends as kCut.
  return result == SocketWriter::Result::kTimeout ? Streamed::kTimeout : Streamed::kCut;
}

}  // namespace server
