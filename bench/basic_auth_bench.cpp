// A scrape with remembered basic-auth credentials beside 300 clients sending wrong passwords
// against a cost-10 bcrypt hash, from several loopback addresses, over real HTTP: the scrape's
// time against the same scrape with nobody else about (vs_quiet, in one run). The wrong
// passwords come either repeated (each client its own) or fresh on every try, the worst case, in
// which every try needs a check. The server's threads are held to two CPUs, as on a small host;
// the clients run on the others. The handler behind the authentication is a cheap fixed body, so
// that what is timed is the front and the authentication.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rig/process.h"
#include "server/basic_auth.h"
#include "server/http.h"
#include "server/web_access.h"
#include "src/server/bcrypt_hash.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWrongClients = 300;
constexpr int kSourceAddresses = 8;  // 127.0.0.2 and up
constexpr int kServerCpus = 2;
const std::string kBody(16 << 10, 'm');

// Holds the calling thread to CPUs [first, first + count) of those this process may use; the
// threads it starts inherit that.
void PinThisThread(int first, int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (static_cast<int>(cpus.size()) <= kServerCpus) return;  // too few to keep apart
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = first; i < first + count; ++i) {
    CPU_SET(cpus[static_cast<size_t>(i) % cpus.size()], &set);
  }
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}
int UsableCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  return CPU_COUNT(&allowed);
}

// A kept-alive connection from a source address of its own.
class Client {
 public:
  Client(int port, std::string from) : port_(port), from_(std::move(from)) {}
  ~Client() { Close(); }
  // Sends `request` and reads the reply's status and body; 0 when it failed in time.
  int Exchange(const std::string& request, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (fd_ < 0 && !connect()) return 0;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      Close();
      return 0;
    }
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return 0;
    }
    const int status = in_.size() > 12 ? std::atoi(in_.c_str() + 9) : 0;
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = head.find("\r\ncontent-length:");
    const size_t length =
        at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
    while (in_.size() < length) {
      if (!fill(deadline)) return 0;
    }
    in_.erase(0, length);
    if (head.find("\r\nconnection: close") != std::string::npos) Close();
    return status;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
  }

 private:
  bool connect() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from_.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Close();
      return false;
    }
    return true;
  }
  bool fill(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      Close();
      return false;
    }
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      Close();
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  const int port_;
  const std::string from_;
  int fd_ = -1;
  std::string in_;
};

std::string Request(const std::string& user, const std::string& password) {
  return "GET /metrics HTTP/1.1\r\nHost: bench\r\nAuthorization: " +
         testing_auth::BasicHeader(user, password) + "\r\n\r\n";
}

struct Running {
  std::atomic<long> checks{0};
  std::shared_ptr<server::BasicAuth> auth;
  int port = rig::FreePort();
  std::unique_ptr<server::HttpServer> srv;
  std::future<base::Status> serving;

  Running() {
    server::HttpLimits limits;
    server::BasicAuth::Options o;
    o.slots = server::PasswordCheckLimits(limits);
    o.check = [this](std::string_view pw, const std::string& hash) {
      ++checks;
      return server::BcryptMatches(pw, hash);
    };
    auth = std::make_shared<server::BasicAuth>(
        std::map<std::string, std::string>{
            {"prometheus", testing_auth::BcryptHash("scrape-pw", "$2y$", 10)}},
        o);
    server::Handler inner = [](server::ResponseWriter& w, const server::HttpRequest&) {
      w.Write(std::string_view(kBody));
    };
    srv = std::make_unique<server::HttpServer>("127.0.0.1:" + std::to_string(port),
                                               server::GuardHandler(inner, auth, {}, "bench"),
                                               limits);
    serving = std::async(std::launch::async, [this] {
      PinThisThread(0, kServerCpus);  // its I/O threads, and the workers they start, inherit it
      return srv->ListenAndServe();
    });
    rig::Process::WaitFor([&] { return rig::HttpGet(port, "/").ok; }, 10s);
  }
  ~Running() {
    (void)srv->Shutdown(15s);
    serving.wait();
  }
};

// Wrong-password clients until stopped; each counts its tries.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<long> tries{0};
  std::vector<std::thread> threads;
  // mode 1: each client its own wrong password; 2: a fresh one on every try; 3: no credentials.
  // Each client waits `pause` after each reply (none: as fast as the server answers).
  Flood(int port, int mode, std::chrono::milliseconds pause) {
    const int cpus = UsableCpus();
    for (int i = 0; i < kWrongClients; ++i) {
      threads.emplace_back([this, port, mode, pause, i, cpus] {
        if (cpus > kServerCpus + 1) PinThisThread(kServerCpus + 1, cpus - kServerCpus - 1);
        Client c(port, "127.0.0." + std::to_string(2 + i % kSourceAddresses));
        long n = 0;
        while (!stop) {
          const std::string pw =
              "wrong-" + std::to_string(i) + (mode == 2 ? "-" + std::to_string(n++) : "");
          const std::string req = mode == 3 ? "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n"
                                            : Request("prometheus", pw);
          if (c.Exchange(req, 15s) == 401) ++tries;
          for (auto until = Clock::now() + pause; !stop && Clock::now() < until;) {
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
          }
        }
      });
    }
  }
  ~Flood() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

double g_quiet_median_us = 0;
double g_no_credentials_median_us = 0;  // beside clients as fast, but sending no credentials

// state.range(0): 0 nobody else, 1 wrong passwords repeated, 2 fresh wrong passwords, 3 no
// credentials; state.range(1): each client's pause between tries, in milliseconds.
void BM_RememberedScrapeBesideWrongPasswords(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  PinThisThread(kServerCpus, 1);
  Running s;
  Client scraper(s.port, "127.0.0.1");
  const std::string good = Request("prometheus", "scrape-pw");
  if (scraper.Exchange(good, 30s) != 200) {
    state.SkipWithError("good credentials refused");
    return;
  }
  const long checks_before = s.checks;
  std::unique_ptr<Flood> flood;
  if (mode > 0) {
    flood = std::make_unique<Flood>(s.port, mode, std::chrono::milliseconds(state.range(1)));
    // Every client under way before the timing starts.
    rig::Process::WaitFor([&] { return flood->tries >= kWrongClients; }, 60s);
  }
  const long tries_before = flood ? flood->tries.load() : 0;
  const long checks_started = s.checks;
  const auto t0 = Clock::now();
  std::vector<double> us;
  for (auto _ : state) {
    const auto a = Clock::now();
    const int status = scraper.Exchange(good, 30s);
    const auto b = Clock::now();
    if (status != 200) {
      state.SkipWithError("scrape failed");
      break;
    }
    const double d = std::chrono::duration<double>(b - a).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const double median = us[us.size() / 2];
  if (mode == 0) g_quiet_median_us = median;
  if (mode == 3) g_no_credentials_median_us = median;
  state.counters["median_us"] = median;
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
  if (g_quiet_median_us > 0) state.counters["vs_quiet"] = median / g_quiet_median_us;
  if (state.range(1) == 0 && mode != 3 && g_no_credentials_median_us > 0) {
    state.counters["vs_no_credentials"] = median / g_no_credentials_median_us;
  }
  if (flood) {
    state.counters["wrong_per_s"] = static_cast<double>(flood->tries - tries_before) / secs;
    state.counters["bcrypt_per_s"] = static_cast<double>(s.checks - checks_started) / secs;
  }
  state.counters["bcrypt_total"] = static_cast<double>(s.checks - checks_before);
  const char* labels[] = {"quiet", "300 clients, repeated wrong passwords",
                          "300 clients, fresh wrong passwords", "300 clients, no credentials"};
  state.SetLabel(mode == 0 ? labels[0]
                           : std::string(labels[mode]) + ", pausing " +
                                 std::to_string(state.range(1)) + " ms");
}
// Quiet first, then clients pausing 1 s and 100 ms between tries, then clients trying as fast as
// they are answered: first without credentials (no check at all), then with wrong ones.
BENCHMARK(BM_RememberedScrapeBesideWrongPasswords)
    ->Args({0, 0})
    ->Args({1, 1000})
    ->Args({2, 1000})
    ->Args({1, 100})
    ->Args({2, 100})
    ->Args({3, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
