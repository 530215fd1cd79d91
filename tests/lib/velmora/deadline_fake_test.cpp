// Deadlines against scripted servers, for what a real server does not show: a log-in or TLS
// handshake that never completes, rows that stop half way, a server that never reads, a full
// accept queue, a message cut in two by the deadline and a resolver that stalls.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_server.h"
#include "net_helpers.h"
#include "rig/pg_tls.h"
#include "rig/process.h"
#include "velmora/db.h"
#include "velmora/dial.h"
#include "velmora/errors.h"
#include "velmora/host_lookup.h"
#include "velmora/tls_client.h"
#include "velmora/values.h"
#include "velmora/wire.h"

namespace {

using base::Deadline;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::DB;
using vtest::ServerSide;

// Generous: the machines that run these are shared and noisy.
constexpr auto kBound = 3s;

std::shared_ptr<DB> Open(const std::string& dsn) {
  auto db = DB::Open("velmora", dsn);
  EXPECT_TRUE(db.ok()) << db.error().message;
  return db.ok() ? *db : nullptr;
}

void ExpectDeadline(const base::Status& st) {
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_TRUE(base::IsDeadlineExceeded(st.error()));
  EXPECT_FALSE(velmora::IsBadConn(st.error())) << "a deadline must not be retried";
}

// Waits (bounded) until `flag` holds under `mu`.
bool WaitFlag(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& flag,
              std::chrono::milliseconds timeout = 10s) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, flag);
}

Clock::duration Since(Clock::time_point t0) {
  return Clock::now() - t0;
}

bool IsCancelRequest(const std::string& raw) {
  return raw.size() == 16 && raw.substr(4, 4) == vtest::I32(80877102);
}

// A server that takes the connection and then says nothing more, at four points of opening.
// The session check after log-in is a statement: the server is asked to cancel it.
TEST(DeadlineFake, OpeningThatNeverCompletesEndsAtTheDeadline) {
  enum class Stall { kLogIn, kTlsAnswer, kTlsHandshake, kSessionCheck };
  const struct {
    const char* name;
    Stall stall;
    std::string sslmode;
    std::function<base::Status(DB&)> call;
  } cases[] = {
      {"ping, log-in", Stall::kLogIn, "disable", [](DB& db) { return db.Ping(); }},
      {"query, log-in", Stall::kLogIn, "disable",
       [](DB& db) {
         int64_t v = 0;
         return db.QueryRow("SELECT $1::int8", {"1"}, &v);
       }},
      {"query, TLS request", Stall::kTlsAnswer, "require",
       [](DB& db) {
         int64_t v = 0;
         return db.QueryRow("SELECT 1", {}, &v);
       }},
      {"ping, TLS handshake", Stall::kTlsHandshake, "require", [](DB& db) { return db.Ping(); }},
      {"ping, session check", Stall::kSessionCheck, "disable target_session_attrs=read-write",
       [](DB& db) { return db.Ping(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closed_by_client{false};
    std::mutex mu;
    std::string cancel_raw;
    vtest::FakeListener server([&](ServerSide& s, int) {
      auto first = s.ReadStartup();
      if (!first) return;
      if (IsCancelRequest(first->raw)) {
        std::lock_guard l(mu);
        cancel_raw = first->raw;
        return;
      }
      if (c.stall == Stall::kTlsHandshake) s.Send("S");
      if (c.stall == Stall::kSessionCheck) {
        s.Send(vtest::LoginDone());
        auto check = s.Read();
        if (!check || check->body != vtest::Str("show transaction_read_only")) return;
      }
      closed_by_client = s.WaitClosed(10000);
    });
    auto db = Open("host=127.0.0.1 port=" + std::to_string(server.port()) +
                   " user=tester password=secret dbname=db sslmode=" + c.sslmode);
    ASSERT_TRUE(db);
    auto h = db->WithDeadline(Deadline::After(1s));
    const auto t0 = Clock::now();
    base::Status st = c.call(*h);
    const auto took = Since(t0);
    ExpectDeadline(st);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, kBound);
    EXPECT_TRUE(h->outcome().deadline_exceeded);
    EXPECT_FALSE(h->outcome().stream_broken);
    EXPECT_FALSE(db->outcome().deadline_exceeded) << "outcomes belong to their handle";
    EXPECT_TRUE(rig::Process::WaitFor([&] { return closed_by_client.load(); }, 5s))
        << "the cut connection was left open";
    if (c.stall == Stall::kSessionCheck) {
      EXPECT_EQ(server.accepted(), 2) << "the session and its cancel request";
      std::lock_guard l(mu);
      EXPECT_EQ(cancel_raw,
                vtest::I32(16) + vtest::I32(80877102) + vtest::I32(4242) + vtest::I32(777));
    } else {
      EXPECT_EQ(server.accepted(), 1) << "a statement whose deadline passed was retried";
    }
  }
}

// The session sends a few rows and falls silent; a second connection takes the cancel request.
// The session is kept only when the cancel is confirmed (the cancel connection hung up) and the
// session reached ReadyForQuery within the grace.
TEST(DeadlineFake, RowsThatStopAreCancelledOnASecondConnection) {
  const struct {
    const char* name;
    bool session_answers_cancel;
    bool cancel_conn_hangs_up;
    bool reused;
  } cases[] = {
      {"confirmed", true, true, true},
      {"session stays silent", false, true, false},
      {"cancel never confirmed", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> cancel_raw;
    std::atomic<int> later_statements{0};
    std::atomic<bool> session_closed{false};
    std::atomic<bool> finish{false};

    vtest::FakeListener server([&](ServerSide& s, int index) {
      auto first = s.ReadStartup();
      if (!first) return;
      if (IsCancelRequest(first->raw)) {
        {
          std::lock_guard l(mu);
          cancel_raw = first->raw;
        }
        cv.notify_all();
        if (!c.cancel_conn_hangs_up) {
          rig::Process::WaitFor([&] { return finish.load(); }, 20s);
        }
        return;
      }
      s.Send(vtest::LoginDone());
      bool cut = false;
      while (auto m = s.Read()) {
        if (m->type != 'Q') break;
        if (index == 0 && !cut) {
          cut = true;
          s.Send(vtest::RowDesc({{"n", velmora::oid::kInt8}}) + vtest::DataRow({"1"}) +
                 vtest::DataRow({"2"}) + vtest::DataRow({"3"}));
          if (!WaitFlag(mu, cv, [&] { return cancel_raw.has_value(); })) return;
          if (!c.session_answers_cancel) {
            session_closed = s.WaitClosed(10000);
            return;
          }
          s.Send(vtest::SimpleError("57014", "canceling statement due to user request") +
                 vtest::Ready());
          continue;
        }
        ++later_statements;
        s.Send(vtest::RowDesc({{"n", velmora::oid::kInt8}}) + vtest::DataRow({"42"}) +
               vtest::Complete("SELECT 1") + vtest::Ready());
      }
      if (index == 0) session_closed = true;
    });

    auto db = Open(server.Dsn());
    ASSERT_TRUE(db);
    auto h = db->WithDeadline(Deadline::After(1s));
    const auto t0 = Clock::now();
    auto rows = h->Query("SELECT n FROM somewhere");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    std::vector<int64_t> got;
    while (rows->Next()) {
      int64_t n = 0;
      ASSERT_TRUE(rows->Scan(&n).ok());
      got.push_back(n);
    }
    const auto took = Since(t0);
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3})) << "rows read before the cut stand";
    ExpectDeadline(rows->Err());
    EXPECT_LT(took, kBound);
    EXPECT_TRUE(rows->CloseWithStatus().ok()) << "the error was reported once, by Next";
    EXPECT_TRUE(h->outcome().deadline_exceeded);
    EXPECT_TRUE(h->outcome().stream_broken);
    {
      std::lock_guard l(mu);
      ASSERT_TRUE(cancel_raw.has_value());
      EXPECT_EQ(*cancel_raw,
                vtest::I32(16) + vtest::I32(80877102) + vtest::I32(4242) + vtest::I32(777));
    }

    // The next statement: on the same session when it was kept, on a new one otherwise.
    auto next = db->WithDeadline(Deadline::After(5s));
    int64_t v = 0;
    auto st = next->QueryRow("SELECT 42", {}, &v);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(next->outcome().deadline_exceeded);
    if (c.reused) {
      EXPECT_EQ(server.accepted(), 2) << "session and cancel connection only";
      EXPECT_EQ(later_statements.load(), 1);
      EXPECT_FALSE(session_closed.load());
    } else {
      EXPECT_EQ(server.accepted(), 3) << "the session was given up and a new one opened";
      EXPECT_TRUE(rig::Process::WaitFor([&] { return session_closed.load(); }, 5s));
    }
    finish = true;
    db.reset();
    h.reset();
    next.reset();
  }
}

// A server that never reads: the statement's write blocks once the socket buffers are full.
TEST(DeadlineFake, WriteThatCannotLeaveEndsAtTheDeadlineAndDropsTheConnection) {
  std::atomic<bool> release{false};
  std::atomic<bool> closed_by_client{false};
  vtest::FakeListener server([&](ServerSide& s, int) {
    if (!s.ReadStartup()) return;
    s.Send(vtest::LoginDone());
    rig::Process::WaitFor([&] { return release.load(); }, 30s);
    closed_by_client = s.WaitClosed(10000);
  });
  // Built before the deadline starts: under a sanitizer on a busy machine this alone can take
  // most of a second.
  const std::string huge = "SELECT 1 -- " + std::string(32 << 20, 'x');
  auto db = Open(server.Dsn());
  ASSERT_TRUE(db);
  auto h = db->WithDeadline(Deadline::After(1s));
  const auto t0 = Clock::now();
  auto rows = h->Query(huge);
  const auto took = Since(t0);
  ASSERT_FALSE(rows.ok());
  ExpectDeadline(rows.error());
  EXPECT_LT(took, kBound);
  release = true;
  EXPECT_TRUE(rig::Process::WaitFor([&] { return closed_by_client.load(); }, 10s))
      << "a half-written connection must be closed";
  EXPECT_EQ(server.accepted(), 1);
}

TEST(DeadlineFake, PassedDeadlineFailsWithoutTouchingPoolOrNetwork) {
  std::atomic<int> statements{0};
  vtest::FakeListener server([&](ServerSide& s, int) {
    if (!s.ReadStartup()) return;
    s.Send(vtest::LoginDone());
    while (auto m = s.Read()) {
      if (m->type != 'Q') break;
      ++statements;
      s.Send(vtest::Msg('I', "") + vtest::Ready());
    }
  });
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "an idle connection in the pool" : "empty pool");
    auto db = Open(server.Dsn());
    ASSERT_TRUE(db);
    if (warm) {
      ASSERT_TRUE(db->Ping().ok());
    }
    const int accepted = server.accepted(), before = statements;
    auto h = db->WithDeadline(Deadline::At(Clock::now() - 1s));
    ExpectDeadline(h->Ping());
    auto rows = h->Query("SELECT 1");
    ASSERT_FALSE(rows.ok());
    ExpectDeadline(rows.error());
    int64_t v = 0;
    ExpectDeadline(h->QueryRow("SELECT $1::int8", {"1"}, &v));
    EXPECT_TRUE(h->outcome().deadline_exceeded);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.accepted(), accepted);
    EXPECT_EQ(statements.load(), before);
    // The plain handle is untouched by it.
    EXPECT_TRUE(db->Ping().ok());
  }
}

// A listener whose accept queue is full never completes a dial; connect_timeout and the
// deadline both bound it, whichever ends first, each with its own error.
TEST(DeadlineFake, DialIntoAFullAcceptQueue) {
  vtest::Listener silent;
  silent.Fill();
  const std::string port = std::to_string(silent.port());
  const struct {
    int connect_timeout;
    std::chrono::seconds deadline;
    bool want_deadline;
  } cases[] = {{0, 1s, true}, {30, 1s, true}, {1, 30s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("connect_timeout=" + std::to_string(c.connect_timeout));
    auto db = Open("host=127.0.0.1 port=" + port +
                   " user=tester dbname=db sslmode=disable connect_timeout=" +
                   std::to_string(c.connect_timeout));
    ASSERT_TRUE(db);
    auto h = db->WithDeadline(Deadline::After(c.deadline));
    const auto t0 = Clock::now();
    auto st = h->Ping();
    const auto took = Since(t0);
    EXPECT_LT(took, kBound);
    ASSERT_FALSE(st.ok());
    if (c.want_deadline) {
      ExpectDeadline(st);
    } else {
      EXPECT_EQ(st.error().message, "failed to connect to `host=127.0.0.1 port=" + port +
                                        " user=tester database=db`: dial error dial tcp "
                                        "127.0.0.1:" +
                                        port + ": i/o timeout");
      EXPECT_FALSE(h->outcome().deadline_exceeded);
    }
  }
}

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

// A stand-in for a resolver that hangs: the lookups wait at a gate the test opens at the end.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

TEST(DeadlineFake, StalledLookupsEndAtTheDeadlineAndAreBounded) {
  ASSERT_EQ(velmora::LookupsInFlight(), 0);
  auto gate = std::make_shared<Gate>();
  velmora::LookupFn stall = [gate](const std::string&) -> base::Result<std::vector<std::string>> {
    std::unique_lock l(gate->mu);
    gate->cv.wait(l, [&] { return gate->open; });
    return std::vector<std::string>{"192.0.2.1"};
  };
  auto t0 = Clock::now();
  auto r = velmora::ResolveHostWith("stalls.example", Deadline::After(1s), stall);
  auto took = Since(t0);
  ASSERT_FALSE(r.ok());
  ExpectDeadline(r.error());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, kBound);
  EXPECT_EQ(velmora::LookupsInFlight(), 1) << "the lookup goes on after its caller left";

  for (int i = 1; i < velmora::kMaxLookupsInFlight; ++i) {
    auto more = velmora::ResolveHostWith("stalls.example", Deadline::After(10ms), stall);
    ASSERT_FALSE(more.ok());
  }
  EXPECT_EQ(velmora::LookupsInFlight(), velmora::kMaxLookupsInFlight);
  t0 = Clock::now();
  auto refused = velmora::ResolveHostWith("one.more.example", Deadline::After(30s), stall);
  EXPECT_LT(Since(t0), 1s) << "beyond the bound a lookup fails at once";
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "lookup one.more.example: too many lookups in flight");
  // Addresses need no lookup.
  auto literal = velmora::ResolveHostWith("127.0.0.1", Deadline::After(30s), stall);
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, std::vector<std::string>{"127.0.0.1"});

  {
    std::lock_guard l(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(rig::Process::WaitFor([] { return velmora::LookupsInFlight() == 0; }, 5s));

  // In time, the answer comes through: a given resolver's, then the system's.
  auto quick =
      velmora::ResolveHostWith("quick.example", Deadline::After(10s),
                               [](const std::string&) -> base::Result<std::vector<std::string>> {
                                 return std::vector<std::string>{"192.0.2.7", "2001:db8::7"};
                               });
  ASSERT_TRUE(quick.ok()) << quick.error().message;
  EXPECT_EQ(*quick, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  auto local = velmora::ResolveHost("localhost", Deadline::After(10s));
  ASSERT_TRUE(local.ok()) << local.error().message;
  ASSERT_FALSE(local->empty());
  auto bad = velmora::ResolveHost("nosuch.invalid", Deadline::After(10s));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("lookup nosuch.invalid: ", 0), 0u) << bad.error().message;
}

}  // namespace
