/*
 * Splits the backend's byte stream into messages, builds frontend messages and parses message
 * bodies. Reader takes a five-byte header from its read buffer, then gathers the body in a reused
 * or a grown buffer; its progress lives in members, so a call cut by a deadline can resume. Writer
 * reserves each length field and fills it in at End. BodyReader walks a body without copying it.
 */
#include "velmora/wire.h"

#include <algorithm>
#include <cstring>

#include "base/deadline.h"
#include "velmora/errors.h"

namespace velmora::wire {

Reader::Reader(Stream* stream, size_t min_buffer_size)
    : stream_(stream),
      chunk_(kReadChunk),
      recv_(min_buffer_size > 0 ? min_buffer_size : kDefaultReceiveBuffer) {}

base::Error Reader::Failed(const base::Error& e) const {
  // A deadline is no fault of the connection: the caller decides what becomes of it.
  if (base::IsDeadlineExceeded(e)) return e;
  return BadConnFrom(e);
}

// `need` must not exceed the read buffer's size; the callers here ask for 5 and 1.
base::Status Reader::Fill(size_t need) {
  if (end_ - pos_ >= need) return {};
  // Unread bytes move to the front so that a header split at the buffer's end has room for its
  // rest.
  if (pos_ > 0) {
    std::memmove(chunk_.data(), chunk_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need) {
    auto n = stream_->ReadSome(chunk_.data() + end_, chunk_.size() - end_);
    if (!n.ok()) return Failed(n.error());
    end_ += *n;
  }
  return {};
}

// `limit` is a total for the whole body, not an amount to add: body_got_ is both the progress so
// far and the offset into `dst`.
base::Status Reader::ReadBody(char* dst, size_t limit) {
  while (body_got_ < limit) {
    size_t want = limit - body_got_;
    if (pos_ < end_) {
      size_t take = std::min(want, end_ - pos_);
      std::memcpy(dst + body_got_, chunk_.data() + pos_, take);
      pos_ += take;
      body_got_ += take;
      continue;
    }
    pos_ = end_ = 0;
    if (want >= chunk_.size()) {
      // A long body goes straight into its destination; the read buffer would only add a copy.
      auto r = stream_->ReadSome(dst + body_got_, want);
      if (!r.ok()) return Failed(r.error());
      body_got_ += *r;
      continue;
    }
    // A short remainder is read through the buffer, which may also pick up following messages;
    // they stay there for later calls.
    auto r = stream_->ReadSome(chunk_.data(), chunk_.size());
    if (!r.ok()) return Failed(r.error());
    end_ = *r;
  }
  return {};
}

base::Result<Message> Reader::Next() {
  // Skipped when a deadline cut the last call inside a body, since that header is already
  // consumed.
  if (!in_body_) {
    if (auto st = Fill(5); !st.ok()) return st.error();
    char type = chunk_[pos_];
    int32_t len = static_cast<int32_t>(LoadBE32(chunk_.data() + pos_ + 1));
    // The length counts its own four bytes but not the type: 4 means an empty body, 12 a body of
    // 8.
    if (len < 4 || static_cast<size_t>(len) - 4 > max_body_) {
      return Pq("invalid message length " + std::to_string(len) + " for message type " +
                std::to_string(static_cast<uint8_t>(type)));
    }
    pos_ += 5;
    in_body_ = true;
    body_type_ = type;
    body_len_ = static_cast<size_t>(len) - 4;
    body_got_ = 0;
    // Swapping with an empty vector gives the memory back, which clear() would not.
    if (!large_.empty()) std::vector<char>().swap(large_);
  }
  const size_t n = body_len_;
  if (n <= recv_.size()) {
    if (auto st = ReadBody(recv_.data(), n); !st.ok()) return st.error();
    in_body_ = false;
    return Message{body_type_, std::string_view(recv_.data(), n)};
  }
  // Grown (doubling) as the bytes arrive, so an absurd length costs only what the peer sends.
  const size_t first_step = std::max<size_t>(recv_.size(), 1 << 20);
  while (body_got_ < n) {
    if (large_.size() <= body_got_) {
      large_.resize(std::min(n, large_.size() + std::max(first_step, large_.size())));
    }
    if (auto st = ReadBody(large_.data(), large_.size()); !st.ok()) {
      // After a deadline the partial body is kept for the next call; after other errors it is
      // freed.
      if (!base::IsDeadlineExceeded(st.error())) std::vector<char>().swap(large_);
      return st.error();
    }
  }
  in_body_ = false;
  return Message{body_type_, std::string_view(large_.data(), n)};
}

base::Result<char> Reader::ReadByte() {
  if (auto st = Fill(1); !st.ok()) return st.error();
  return chunk_[pos_++];
}

void Writer::Begin(char type) {
  buf_.push_back(type);
  BeginUntyped();
}

void Writer::BeginUntyped() {
  // Taken after any type byte, which the length must not count. Only one message can be open, as
  // start_ holds a single offset.
  start_ = buf_.size();
  buf_.append(4, '\0');
}

void Writer::Int16(int16_t v) {
  auto u = static_cast<uint16_t>(v);
  buf_.push_back(static_cast<char>(u >> 8));
  buf_.push_back(static_cast<char>(u));
}

void Writer::Int32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<char>(u >> s));
}

void Writer::CString(std::string_view s) {
  buf_.append(s);
  buf_.push_back('\0');
}

void Writer::End() {
  // A message holding only CString("ab") gets length 4 + 3 = 7.
  auto u = static_cast<uint32_t>(buf_.size() - start_);
  for (int i = 0; i < 4; ++i) buf_[start_ + i] = static_cast<char>(u >> (24 - 8 * i));
}

uint8_t BodyReader::Byte() {
  if (!ok_ || remaining() < 1) {
    ok_ = false;
    return 0;
  }
  return static_cast<uint8_t>(b_[pos_++]);
}

int16_t BodyReader::Int16() {
  if (!ok_ || remaining() < 2) {
    ok_ = false;
    return 0;
  }
  auto v = static_cast<int16_t>(LoadBE16(b_.data() + pos_));
  pos_ += 2;
  return v;
}

int32_t BodyReader::Int32() {
  if (!ok_ || remaining() < 4) {
    ok_ = false;
    return 0;
  }
  auto v = static_cast<int32_t>(LoadBE32(b_.data() + pos_));
  pos_ += 4;
  return v;
}

std::string_view BodyReader::CString() {
  if (!ok_) return {};
  // Without a NUL the read fails and the cursor stays put. The text returned is a view into the
  // body and lives no longer than it.
  size_t nul = b_.find('\0', pos_);
  if (nul == std::string_view::npos) {
    ok_ = false;
    return {};
  }
  auto s = b_.substr(pos_, nul - pos_);
  pos_ = nul + 1;
  return s;
}

std::string_view BodyReader::Bytes(size_t n) {
  // Comparing with remaining() avoids adding `n` to pos_, which could overflow for a huge `n`.
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return {};
  }
  auto s = b_.substr(pos_, n);
  pos_ += n;
  return s;
}

}  // namespace velmora::wire
