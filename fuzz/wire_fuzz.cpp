// Fuzzes the backend-message reader and everything that reads what it returns: the input is
// what a server sends. The first byte picks the path: the bare reader, a log-in, or a log-in
// followed by a simple or a parameterised statement whose rows are all decoded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "velmora/conn.h"
#include "velmora/wire.h"

namespace {

// A stream that hands out the input in small, uneven pieces and swallows every write.
class InputStream : public velmora::Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  base::Result<size_t> ReadSome(char* buf, size_t n) override {
    if (pos_ >= size_) return base::Error("EOF");
    size_t take = std::min({n, size_ - pos_, size_t{1} + (pos_ * 7919) % 613});
    std::memcpy(buf, data_ + pos_, take);
    pos_ += take;
    return take;
  }
  base::Status WriteAll(const char*, size_t) override { return {}; }
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  auto stream = std::make_unique<InputStream>(data + 1, size - 1);
  if (mode == 0) {
    velmora::wire::Reader reader(stream.get(), 64);
    for (;;) {
      auto m = reader.Next();
      if (!m.ok()) break;
      velmora::wire::BodyReader body(m->body);
      while (body.ok() && body.remaining() > 0) (void)body.CString();
    }
    return 0;
  }
  velmora::LoginParams params;
  params.user = "fuzz";
  params.password = "pw";
  params.min_read_buffer_size = 128;
  params.max_iterations = 4096;  // the proofs' cost is not what is being searched here
  auto conn = velmora::Conn::LogIn(std::move(stream), params);
  if (!conn.ok() || mode == 1) return 0;
  std::vector<std::optional<std::string>> args = {std::string("a"), std::nullopt};
  auto st = (*conn)->Start("SELECT 1", mode == 3 ? &args : nullptr);
  if (!st.ok()) return 0;
  for (int rows = 0; rows < 100000; ++rows) {
    auto r = (*conn)->NextRow();
    if (!r.ok() || !*r) break;
    for (size_t i = 0; i < (*conn)->columns().size(); ++i) {
      auto v = (*conn)->Decode(i);
      if (v.ok()) {
        if (auto* t = std::get_if<velmora::Time>(&*v)) (void)t->RFC3339Nano();
      }
    }
  }
  return 0;
}
