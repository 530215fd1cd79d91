// Reads cut by the deadline against scripted servers: a message cut in two, over a plain stream
// and inside a TLS record, is read on later whole.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "deadline_checks.h"
#include "fake_server.h"
#include "net_helpers.h"
#include "rig/pg_tls.h"
#include "rig/process.h"
#include "velmora/dial.h"
#include "velmora/tls_client.h"
#include "velmora/wire.h"

namespace {

using base::Deadline;
using namespace std::chrono_literals;
using vtest::Clock;
using vtest::ExpectDeadline;
using vtest::kBound;
using vtest::ServerSide;
using vtest::Since;

// A read cut in the middle of a message loses nothing: under a later deadline the same message
// comes out whole, and the one after it too.
TEST(DeadlineFake, MessageCutByTheDeadlineIsReadOnLater) {
  const std::string small_body = vtest::I16(1) + vtest::I32(96) + std::string(96, 's');
  const std::string large_body = vtest::I16(1) + vtest::I32(3 << 20) + std::string(3 << 20, 'L');
  const struct {
    const char* name;
    std::string message;
    size_t split;
  } cases[] = {
      {"inside the header", vtest::Msg('D', small_body), 3},
      {"inside a small body", vtest::Msg('D', small_body), 40},
      {"inside a large body", vtest::Msg('D', large_body), (2 << 20) + 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> send_rest{false};
    vtest::FakeListener server([&](ServerSide& s, int) {
      s.Send(c.message.substr(0, c.split));
      if (!rig::Process::WaitFor([&] { return send_rest.load(); }, 20s)) return;
      s.Send(c.message.substr(c.split) + vtest::Ready());
      s.WaitClosed(10000);
    });
    velmora::Attempt a{"127.0.0.1", static_cast<uint16_t>(server.port()), nullptr};
    auto stream = velmora::Dial(a, 0, Deadline::After(1s));
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    velmora::wire::Reader reader(stream->get(), 8192);
    const auto t0 = Clock::now();
    auto cut = reader.Next();
    EXPECT_LT(Since(t0), kBound);
    ASSERT_FALSE(cut.ok());
    ExpectDeadline(cut.error());

    send_rest = true;
    (*stream)->SetDeadline(Deadline::After(10s));
    auto m = reader.Next();
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->type, 'D');
    EXPECT_TRUE(m->body == c.message.substr(5)) << "the body came out changed";
    auto ready = reader.Next();
    ASSERT_TRUE(ready.ok()) << ready.error().message;
    EXPECT_EQ(ready->type, 'Z');
    EXPECT_EQ(ready->body, "I");
  }
}

// The server side of a TLS session over memory buffers, so that the test decides which of the
// encrypted bytes go out when.
class TlsServerSide {
 public:
  TlsServerSide(ServerSide& side, const std::string& cert, const std::string& key)
      : side_(side), ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);  // the SSL object owns both from here
    SSL_set_accept_state(ssl_.get());
  }

  bool Handshake() {
    if (!ssl_) return false;
    for (;;) {
      int r = SSL_do_handshake(ssl_.get());
      side_.Send(Drain());
      if (r == 1) return true;
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) return false;
      pollfd p{side_.fd(), POLLIN, 0};
      char buf[16384];
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(side_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      BIO_write(in_, buf, static_cast<int>(n));
    }
  }
  // The records that carry `plain`, not yet sent.
  std::string Seal(const std::string& plain) {
    SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size()));
    return Drain();
  }

 private:
  std::string Drain() {
    std::string bytes;
    char buf[16384];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    return bytes;
  }
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  ServerSide& side_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// A TLS record that arrives only in part cannot be decrypted, so no wait for readable bytes can
// tell when a read would finish; the cut read must still end at the deadline, and lose nothing.
TEST(DeadlineFake, TlsReadCutInsideARecordIsReadOnLater) {
  rig::TempDir dir;
  ASSERT_TRUE(rig::MakeCa(dir.path(), "server"));
  const std::string payload(5000, 'p');
  std::atomic<bool> send_rest{false};
  std::atomic<bool> server_ok{false};
  vtest::FakeListener server([&](ServerSide& s, int) {
    if (!s.ReadStartup()) return;  // the TLS request
    s.Send("S");
    TlsServerSide tls(s, dir.File("server.crt"), dir.File("server.key"));
    if (!tls.Handshake()) return;
    const std::string sealed = tls.Seal(payload);
    const size_t held_back = 10;
    s.Send(sealed.substr(0, sealed.size() - held_back));
    if (!rig::Process::WaitFor([&] { return send_rest.load(); }, 20s)) return;
    s.Send(sealed.substr(sealed.size() - held_back));
    server_ok = true;
    s.WaitClosed(10000);
  });
  auto tls = std::make_shared<velmora::TlsConfig>();
  tls->verify = velmora::TlsVerify::kNone;
  velmora::Attempt a{"127.0.0.1", static_cast<uint16_t>(server.port()), tls};
  auto plain = velmora::Dial(a, 0, Deadline::After(10s));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  auto stream = velmora::StartTls(std::move(*plain), *tls);
  ASSERT_TRUE(stream.ok()) << stream.error().message;

  (*stream)->SetDeadline(Deadline::After(1s));
  std::string got(payload.size(), '\0');
  const auto t0 = Clock::now();
  auto cut = (*stream)->ReadSome(got.data(), got.size());
  const auto took = Since(t0);
  ASSERT_FALSE(cut.ok());
  ExpectDeadline(cut.error());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, kBound);

  send_rest = true;
  (*stream)->SetDeadline(Deadline::After(10s));
  size_t have = 0;
  while (have < payload.size()) {
    auto n = (*stream)->ReadSome(got.data() + have, got.size() - have);
    ASSERT_TRUE(n.ok()) << n.error().message;
    have += *n;
  }
  EXPECT_TRUE(got == payload) << "the record came out changed";
  // The bytes can be read before the server's thread has noted it sent them.
  EXPECT_TRUE(rig::Process::WaitFor([&] { return server_ok.load(); }, 10s));
}

}  // namespace
