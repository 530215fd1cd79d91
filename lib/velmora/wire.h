// Message framing of the frontend/backend protocol: a buffered reader of backend messages and a
// writer that batches frontend messages so that one flow leaves in one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmora/stream.h"

namespace velmora::wire {

// Bodies larger than this are refused as a protocol error; the server's own field limit is 1 GiB.
inline constexpr size_t kMaxBodySize = size_t{1} << 30;
// The receive buffer a connection starts with when no size is configured.
inline constexpr size_t kDefaultReceiveBuffer = 8192;
// The stream is always read through a buffer of this size: large enough that a result of many
// thousand rows arrives in few reads, since each read is a system call and a wake-up.
inline constexpr size_t kReadChunk = 64 * 1024;

struct Message {
  char type = 0;
  std::string_view body;  // valid until the next call of Reader::Next
};

// Reads backend messages. A stream error or end of stream is a broken connection (IsBadConn
// holds for the error); a malformed frame is a plain protocol error. After either the reader
// must not be used again. A read cut by the stream's deadline is returned as it is and loses
// nothing: the next call goes on with the message it was in.
class Reader {
 public:
  Reader(Stream* stream, size_t min_buffer_size);

  base::Result<Message> Next();
  // Reads exactly one byte with no framing (the answer to a TLS request).
  base::Result<char> ReadByte();
  // Bytes received but not yet handed out as messages.
  size_t buffered() const { return end_ - pos_; }
  // Bodies above `n` bytes (at most kMaxBodySize) are refused from the next message header on.
  void set_max_body(size_t n) { max_body_ = n < kMaxBodySize ? n : kMaxBodySize; }
  size_t max_body() const { return max_body_; }

 private:
  base::Status Fill(size_t need);  // ensures at least `need` bytes are in the read buffer
  base::Status ReadBody(char* dst, size_t limit);  // reads on into `dst` up to body_got_ == limit
  base::Error Failed(const base::Error& e) const;

  Stream* stream_;
  std::vector<char> chunk_;  // the read buffer
  size_t pos_ = 0, end_ = 0;
  std::vector<char> recv_;   // reused for every body that fits
  std::vector<char> large_;  // a body that does not fit, kept until the next message
  // The message whose body is being read: its header is consumed, `body_got_` bytes are in.
  bool in_body_ = false;
  char body_type_ = 0;
  size_t body_len_ = 0, body_got_ = 0;
  size_t max_body_ = kMaxBodySize;
};

// Builds frontend messages into one contiguous buffer.
class Writer {
 public:
  void Begin(char type);  // a typed message
  void BeginUntyped();    // the start-up message and the TLS request carry no type byte
  void Byte(char b) { buf_.push_back(b); }
  void Int16(int16_t v);
  void Int32(int32_t v);
  void CString(std::string_view s);  // the text and a NUL
  void Bytes(std::string_view s) { buf_.append(s); }
  void End();  // writes the length of the message begun last

  const std::string& data() const { return buf_; }
  bool empty() const { return buf_.empty(); }
  void Clear() { buf_.clear(); }

 private:
  std::string buf_;
  size_t start_ = 0;  // offset of the length field of the open message
};

// A bounds-checked cursor over a message body. A read past the end sets a sticky failure and
// yields zeros or empty texts, so a parser checks ok() once after its reads.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : b_(body) {}
  uint8_t Byte();
  int16_t Int16();
  int32_t Int32();
  std::string_view CString();  // up to (without) the next NUL, which is consumed
  std::string_view Bytes(size_t n);
  size_t remaining() const { return b_.size() - pos_; }
  size_t offset() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline uint32_t LoadBE32(const char* p) {
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
inline uint16_t LoadBE16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

}  // namespace velmora::wire
