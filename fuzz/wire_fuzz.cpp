// Fuzzes the backend-message reader and everything that reads what it returns: the input is
// what a server sends. The first byte picks the path: the bare reader (which also hands the
// authentication messages to the SASL readers, against an exchange of fixed nonce), a log-in,
// or a log-in followed by a simple or a parameterised statement whose rows are all decoded.
//
// Properties:
// - no crash, no sanitizer report, no hang: every read ends with the input;
// - the password marker, the client's password, shows no 4-byte piece in any error text of the
//   log-in, the statement or its rows, whatever the server sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/marker.h"
#include "velmora/conn.h"
#include "velmora/pbkdf2.h"
#include "velmora/sasl_exchange.h"
#include "velmora/scram.h"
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

// The log-in draws its nonce at random, so past the server-first message's form the fuzzer
// could not steer it; here the nonce is fixed. Code 10: the mechanism list; 11: a server-first
// message; 12: a server-final message after a client-final message of a fixed exchange.
void ReadSasl(std::string_view body) {
  static constexpr std::string_view kNonce = "fuzzNonce";
  if (body.size() < 4 || body[0] != 0 || body[1] != 0 || body[2] != 0) return;
  const std::string_view rest = body.substr(4);
  switch (body[3]) {
    case 10:
      (void)velmora::SaslMechanisms(rest);
      break;
    case 11:
      (void)velmora::scram::ParseServerFirst(rest, kNonce, 4096);
      break;
    case 12: {
      velmora::scram::Client client("n,,", "", std::string(kNonce));
      auto salted = [](std::string_view salt, uint32_t iterations, velmora::Key32& out) {
        return velmora::Pbkdf2Sha256("pw", salt, iterations, {}, out);
      };
      if (client.ClientFinal("r=fuzzNonceServer,s=c2FsdA==,i=1", 4096, salted).ok()) {
        (void)client.CheckServerFinal(rest);
      }
      break;
    }
    default:
      break;
  }
}

void ReadBare(const uint8_t* data, size_t size) {
  InputStream stream(data, size);
  velmora::wire::Reader reader(&stream, 64);
  for (;;) {
    auto m = reader.Next();
    if (!m.ok()) break;
    if (m->type == 'R') ReadSasl(m->body);
    velmora::wire::BodyReader body(m->body);
    while (body.ok() && body.remaining() > 0) (void)body.CString();
  }
}

// The error texts of a log-in with `password` and, when `statement`, of a statement after it.
std::vector<std::string> Converse(const uint8_t* data, size_t size, bool statement, bool with_args,
                                  std::string_view password) {
  std::vector<std::string> errors;
  velmora::LoginParams params;
  params.user = "fuzz";
  params.password = std::string(password);
  params.min_read_buffer_size = 128;
  params.max_iterations = 4096;  // the proofs' cost is not what is being searched here
  auto conn = velmora::Conn::LogIn(std::make_unique<InputStream>(data, size), params);
  if (!conn.ok()) errors.push_back(conn.error().message);
  if (!conn.ok() || !statement) return errors;
  std::vector<std::optional<std::string>> args = {std::string("a"), std::nullopt};
  auto st = (*conn)->Start("SELECT 1", with_args ? &args : nullptr);
  if (!st.ok()) {
    errors.push_back(st.error().message);
    return errors;
  }
  for (int rows = 0; rows < 100000; ++rows) {
    auto r = (*conn)->NextRow();
    if (!r.ok()) errors.push_back(r.error().message);
    if (!r.ok() || !*r) break;
    for (size_t i = 0; i < (*conn)->columns().size(); ++i) {
      auto v = (*conn)->Decode(i);
      if (!v.ok()) {
        errors.push_back(v.error().message);
      } else if (auto* t = std::get_if<velmora::Time>(&*v)) {
        (void)t->RFC3339Nano();
      }
    }
  }
  return errors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  if (mode == 0) {
    ReadBare(data + 1, size - 1);
    return 0;
  }
  fuzz::CheckSecretHidden([&](std::string_view password) {
    return Converse(data + 1, size - 1, mode >= 2, mode == 3, password);
  });
  return 0;
}
