// The HTTP/1.1 server over Asio and Beast: an accept loop and one session per connection on a
// few I/O threads; handlers run on a bounded pool of workers.
#include "server/http_session.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace server {

std::string TypeName(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(raw);
}

void HttpServer::Impl::accept() {
  acceptor->async_accept(
      asio::make_strand(ioc),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
        self->onAccept(ec, std::move(sock));
      });
}

void HttpServer::Impl::onAccept(const boost::system::error_code& ec, tcp::socket sock) {
  if (stopping()) return finishListening({});
  if (ec) {
    if (!temporaryAcceptError(ec)) {
      return finishListening(base::Error("accept tcp " + where + ": " + ErrnoText(ec.value())));
    }
    // Out of descriptors or memory: wait for some to come back, never spin.
    backoff = backoff == Clock::duration::zero()
                  ? toClock(5ms)
                  : std::min<Clock::duration>(backoff * 2, toClock(kMaxAcceptBackoff));
    backoff_timer.expires_after(backoff);
    backoff_timer.async_wait([self = shared_from_this()](boost::system::error_code) {
      if (self->stopping()) return self->finishListening({});
      self->accept();
    });
    return;
  }
  backoff = Clock::duration::zero();
  admit(std::move(sock));
  accept();
}

void HttpServer::Impl::admit(tcp::socket sock) {
  boost::system::error_code ec;
  // Replies go out as header and body writes; do not let the second wait for an ACK.
  sock.set_option(tcp::no_delay(true), ec);
  if (tls) {
    auto ctx = tls->Current();
    return start(std::make_shared<Session<TlsStream>>(shared_from_this(), std::move(sock), ctx));
  }
  start(std::make_shared<Session<PlainStream>>(shared_from_this(), std::move(sock)));
}

template <class S>
void HttpServer::Impl::start(std::shared_ptr<S> session) {
  ConnTable::Admission a;
  {
    std::lock_guard lock(mu);
    a = conns.Admit(
        [weak = std::weak_ptr<S>(session)](bool at_once) {
          if (auto s = weak.lock()) s->Close(at_once);
        },
        Clock::now());
  }
  if (a.evict) a.evict(false);
  if (!a.admitted) {
    LOG_DEBUG("Refused an HTTP connection: all {} connections are serving requests", conns.cap());
    return;  // the session closes its socket as it goes
  }
  session->Start(a.id);
}

void HttpServer::Impl::runIo() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // A session guards its own handlers; this is the last line, so that a thread that moves
      // the bytes of every connection is never lost.
      LOG_ERROR("The HTTP server's I/O thread met an error: {}", TypeName(e));
    }
  }
}

void HttpServer::Impl::finishListening(std::optional<base::Error> err) {
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  backoff_timer.cancel();
  std::lock_guard lock(mu);
  if (listener_done) return;
  listener_done = true;
  if (!shutting_down) listen_error = std::move(err);
  releaseWorkIfDone();
  cv.notify_all();
}

HttpServer::HttpServer(std::string addr, Handler handler, HttpLimits limits,
                       std::shared_ptr<TlsContextSource> tls)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler), limits, std::move(tls))) {}

HttpServer::~HttpServer() {
  // Whatever still runs ends: the I/O threads stop once the last connection has closed.
  std::vector<ConnTable::CloseFn> victims;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopListening();
    victims = impl_->conns.CloseAll();
    impl_->releaseWorkIfDone();
  }
  for (auto& v : victims) v(true);
}

size_t HttpServer::RepliesHeldBytes() const {
  return impl_->reply_memory->Held();
}

const std::string& HttpServer::Addr() const {
  return impl_->addr;
}

base::Status HttpServer::ListenAndServe() {
  Impl& s = *impl_;
  if (s.stopping()) return ErrServerClosed();
  auto l = Listen(s.accept_strand, s.addr);
  if (!l.ok()) return l.error();
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down || s.listening) return ErrServerClosed();
    s.acceptor.emplace(std::move(l->acceptor));
    s.where = l->where;
    s.listening = true;
    s.work.emplace(asio::make_work_guard(s.ioc));
  }
  asio::post(s.accept_strand, [self = impl_] { self->accept(); });
  s.reply_memory->OnEmpty([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->bodyDone();
  });
  for (int i = 0; i < kIoThreads; ++i) {
    try {
      // Detached and owning the server's state: connections may outlive the server object.
      std::thread([self = impl_] { self->runIo(); }).detach();
    } catch (const std::system_error& e) {
      if (i > 0) break;  // one thread serves too, only slower
      std::lock_guard lock(s.mu);
      s.stopListening();
      s.work.reset();
      return base::Error(std::string("http: no thread to serve: ") + e.what());
    }
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.listener_done; });
  if (s.listen_error) return *s.listen_error;
  return ErrServerClosed();
}

base::Status HttpServer::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  const auto deadline = Clock::now() + toClock(timeout);
  std::unique_lock lock(s.mu);
  s.stopListening();
  for (;;) {
    auto victims = s.conns.ClosableForStop(Clock::now(), kNewConnGrace);
    if (!victims.empty()) {
      lock.unlock();
      for (auto& v : victims) v(false);
      victims.clear();
      lock.lock();
    }
    if (s.conns.Empty() && (!s.listening || s.listener_done)) {
      s.releaseWorkIfDone();
      return {};
    }
    const auto now = Clock::now();
    if (now >= deadline) return base::DeadlineExceeded();
    // New connections turn closable with time, without any event: look again now and then.
    s.cv.wait_until(lock, std::min(deadline, now + 100ms));
  }
}

}  // namespace server
