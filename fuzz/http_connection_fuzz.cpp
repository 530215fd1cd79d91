// Fuzzes the HTTP server on a connection: the input is what a client sends on one connection,
// written to the real server (server::HttpServer, short limits) on 127.0.0.1, once over plain
// TCP and once as the application data of a TLS session (a throwaway certificate). The client
// then closes its sending side and reads the replies until the server closes, or for 2 s. The
// handler answers through the router: whole replies, a shared body, streamed bodies (small, larger
// than the TLS pipe, and with empty pieces), a reply without a body, one that closes, a subtree's
// redirects and 404. Both servers start once per process, each on a port the kernel picks.
//
// Properties:
// - the process never dies and no sanitizer reports;
// - every reply the server sends starts with a well-formed status line and is framed (a length,
//   chunks, or to the end of the connection for the server's own refusals) so that the next one
//   starts where it ends; only a reset or the client's deadline may cut the last one short;
// - after every input the server still answers a fresh well-formed request, over TCP and over
//   TLS, with the whole reply.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "exporter/web_config.h"
#include "server/http.h"
#include "server/tls_context.h"
#include "support/loopback_client.h"
#include "support/marker.h"
#include "support/own_listeners.h"
#include "support/reply_stream.h"
#include "support/throwaway_cert.h"

namespace {

using namespace std::chrono_literals;
using fuzz::Clock;

// Short limits, so that an input whose requests never end takes bounded time. A reply is cut by
// the server only after the client's own deadline (kInputTime): on a loaded machine a cut for
// want of time would otherwise look like a reply the server framed wrong.
server::HttpLimits Limits() {
  server::HttpLimits l;
  l.read_header_timeout = 1s;
  l.idle_timeout = 500ms;
  l.write_timeout = 4s;
  l.write_stall_timeout = 3s;
  l.max_connections = 64;
  l.max_workers = 8;
  l.max_streams = 4;
  l.max_body_bytes = 64 << 10;
  return l;
}

// Within libFuzzer's 10 s for one input: two exchanges of the input and two fresh requests.
constexpr auto kInputTime = 2s;
static_assert(kInputTime < 3s, "below the write and stall timeouts of Limits()");
constexpr auto kFreshTime = 2s;

const std::shared_ptr<const std::string>& SharedBody() {
  static const auto body = std::make_shared<const std::string>(2048, 's');
  return body;
}

// A streamed body of `pieces` pieces of `size` bytes, each after `gaps` empty pieces: a producer
// may hand over a piece without bytes.
server::BodyProducer Pieces(int pieces, size_t size, int gaps = 0) {
  return [=](const server::BodyWriter& write) {
    std::string piece;
    for (int i = 0; i < pieces; ++i) {
      for (int g = 0; g < gaps; ++g) {
        if (!write(piece)) return false;
      }
      piece.assign(size, static_cast<char>('a' + i % 26));
      if (!write(piece)) return false;
    }
    return true;
  };
}

server::Handler MakeHandler() {
  auto mux = std::make_shared<server::ServeMux>();
  auto route = [&](const std::string& pattern, server::Handler h) {
    if (auto st = mux->Handle(pattern, std::move(h)); !st.ok()) {
      fuzz::Fail("a route is refused", {pattern, st.error().message});
    }
  };
  route("/whole", [](server::ResponseWriter& w, const server::HttpRequest&) {
    w.SetHeader("Content-Type", "text/plain");
    w.Write("whole\n");
  });
  route("/shared",
        [](server::ResponseWriter& w, const server::HttpRequest&) { w.Write(SharedBody()); });
  route("/stream",
        [](server::ResponseWriter& w, const server::HttpRequest&) { w.Stream(Pieces(3, 1000)); });
  // Past the pipe that holds a TLS connection's streamed body.
  route("/big", [](server::ResponseWriter& w, const server::HttpRequest&) {
    w.Stream(Pieces(12, 16 << 10));
  });
  // More empty pieces than a connection's pipe holds at once, so that it takes a run of them
  // alone.
  route("/gaps", [](server::ResponseWriter& w, const server::HttpRequest&) {
    w.Stream(Pieces(3, 100, 100));
  });
  route("/empty",
        [](server::ResponseWriter& w, const server::HttpRequest&) { w.WriteHeader(204); });
  route("/close", [](server::ResponseWriter& w, const server::HttpRequest&) {
    w.SetHeader("Connection", "close");
    w.Write("closing\n");
  });
  // A subtree: "/dir" is redirected to it.
  route("/dir/", [](server::ResponseWriter& w, const server::HttpRequest& r) { w.Write(r.path); });
  return [mux](server::ResponseWriter& w, const server::HttpRequest& r) {
    // Tells the reader whether a body follows the head; the server sends none for HEAD.
    w.SetHeader(std::string(fuzz::kBodyHeader), r.method == "HEAD" ? "none" : "sent");
    mux->ServeHTTP(w, r);
  };
}

// The plain and the TLS server, serving until the process ends.
class Servers {
 public:
  Servers() {
    // A write to a connection the server has reset must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    exporter::TlsServerConfig tls;
    tls.CertFile = cert_.cert_file();
    tls.KeyFile = cert_.key_file();
    auto source = server::TlsContextSource::Create(tls);
    if (!source.ok()) fuzz::Fail("the TLS context", {source.error().message});
    plain_port_ = start(plain_, nullptr);
    tls_port_ = start(tls_, *source);
  }
  ~Servers() {
    for (Running* r : {&plain_, &tls_}) {
      (void)r->srv->Shutdown(2s);
      r->thread.join();
    }
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  int plain_port() const { return plain_port_; }
  int tls_port() const { return tls_port_; }
  const fuzz::TlsClient& tls_client() const { return tls_client_; }

 private:
  struct Running {
    std::unique_ptr<server::HttpServer> srv;
    std::thread thread;
    std::atomic<bool> done{false};
    std::string error;
  };

  // Starts `r` on port 0 and returns the port it listens on.
  static int start(Running& r, std::shared_ptr<server::TlsContextSource> tls) {
    const auto before = fuzz::LoopbackListeners();
    r.srv = std::make_unique<server::HttpServer>("127.0.0.1:0", MakeHandler(), Limits(),
                                                 std::move(tls));
    r.thread = std::thread([&r] {
      auto st = r.srv->ListenAndServe();
      if (!st.ok()) r.error = st.error().message;
      r.done = true;
    });
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until && !r.done) {
      for (int port : fuzz::LoopbackListeners()) {
        if (!before.count(port)) return port;
      }
      std::this_thread::sleep_for(1ms);
    }
    r.thread.join();
    fuzz::Fail("the server does not listen", {r.error});
  }

  fuzz::ThrowawayCert cert_;
  fuzz::TlsClient tls_client_;
  Running plain_, tls_;
  int plain_port_ = 0, tls_port_ = 0;
};

void CheckReplies(std::string_view over, const fuzz::Received& got) {
  fuzz::ReplyStream s = fuzz::ReadReplies(got.bytes);
  // An orderly close delivers every byte sent: a reply can only be cut by the server.
  if (s.fault.empty() && got.end == fuzz::Received::End::kClosed && !s.replies.empty() &&
      !s.replies.back().whole) {
    s.fault = "reply " + std::to_string(s.replies.size()) + " ends early, and the server closed";
  }
  if (s.fault.empty()) return;
  fuzz::Fail(std::string("a reply over ") + std::string(over) + " is not well-formed: " + s.fault,
             {std::string_view(got.bytes).substr(0, 4096)});
}

void CheckAnswers(std::string_view over, const fuzz::Received& got) {
  const fuzz::ReplyStream s = fuzz::ReadReplies(got.bytes);
  const bool answered = got.connected && s.fault.empty() && s.replies.size() == 1 &&
                        s.replies[0].whole && s.replies[0].status == 200 &&
                        s.replies[0].body == *SharedBody();
  if (answered) return;
  fuzz::Fail(std::string("the server does not answer a fresh request over ") + std::string(over),
             {s.fault, std::string_view(got.bytes).substr(0, 4096)});
}

constexpr std::string_view kFreshRequest =
    "GET /shared HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Servers servers;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  CheckReplies("TCP", fuzz::ExchangePlain(servers.plain_port(), input, Clock::now() + kInputTime));
  CheckReplies("TLS",
               servers.tls_client().Exchange(servers.tls_port(), input, Clock::now() + kInputTime));

  CheckAnswers("TCP",
               fuzz::ExchangePlain(servers.plain_port(), kFreshRequest, Clock::now() + kFreshTime));
  CheckAnswers("TLS", servers.tls_client().Exchange(servers.tls_port(), kFreshRequest,
                                                    Clock::now() + kFreshTime));
  return 0;
}
