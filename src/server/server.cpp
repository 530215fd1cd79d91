/*
 * Builds the exporter's HTTP service, runs it and stops it. The free function Run creates a shared
 * Server and calls SetUp, which must succeed first because it makes the `server` that Server::Run
 * listens on. It then starts Server::Run on its own thread and waits on ExitSignal. A signal or
 * the end of listening closes ExitSignal through Exit, and Stop shuts the server down. A metrics
 * request passes the `handlers` chain, is gathered under a deadline and is answered with a
 * streamed reply.
 */
#include "server/server.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "gotext/quote.h"

#include "expo/handler.h"
#include "exporter/web_config.h"
#include "logger/logger.h"
#include "ratelimit/ratelimit.h"
#include "server/descriptor_limit.h"
#include "server/favicon.h"
#include "server/landpage.h"
#include "server/metrics_reply.h"
#include "server/scrape_deadline.h"
#include "server/tls_context.h"
#include "server/web_access.h"
#include "utils/build_info.h"
#include "utils/bytesize.h"
#include "utils/signal.h"

namespace server {

using namespace std::chrono_literals;

// The fields are pointers that setupHttpServer reads later, once SetUp has parsed the arguments.
RateLimitFlags DefineFlags(cli::App& app) {
  RateLimitFlags f;
  f.interval = app.Duration("rate_limit_interval", "rate limit interval", 1s);
  f.size = app.Int("rate_limit_size", "rate limit size", 100);
  f.use = app.Bool("use_ratelimit", "use rate limit");
  return f;
}

void OneShot::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// The predicate covers both orders: a Close that came before the wait returns at once, and a
// spurious wake-up goes back to waiting.
void OneShot::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool OneShot::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Status ValidateMetricsPath(const std::string& path) {
  const std::string quoted = gotext::QuoteVerbatim(path);
  if (path.empty() || path[0] != '/') {
    return base::Error("invalid metrics path " + quoted + ": it must start with \"/\"");
  }
  if (path == "/") {
    return base::Error("invalid metrics path " + quoted + ": \"/\" serves the landing page");
  }
  if (path == "/favicon.ico") {
    return base::Error("invalid metrics path " + quoted + ": \"/favicon.ico\" serves the icon");
  }
  // Requests for an unclean path are redirected to its clean form, so it could never be reached.
  if (CleanPath(path) != path) {
    return base::Error("invalid metrics path " + quoted + ": not a clean path, use " +
                       gotext::QuoteVerbatim(CleanPath(path)));
  }
  return {};
}

Server::Server(std::string name, std::string version, exporter::Config config,
               std::shared_ptr<expo::Registry> prom_reg, const ProcessContext& process)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(std::move(config)),
      promReg(std::move(prom_reg)),
      process_(process) {}

void Server::PrintVersion() {
  LOG_INFO("{} version: {}\n", Name, Version);
}

// Steps run in the order they were added. ServeHTTP reads `handlers` without a lock, so add them
// before the server starts listening.
void Server::Use(std::vector<HandlerFunc> steps) {
  for (auto& s : steps) handlers.push_back(std::move(s));
}

// Both the signal task and the thread running Server::Run may call this; only the first call
// closes the signal.
void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Close(); });
}

void Server::loadConfig() {
  process_.config.loadConfig(CommonConfig);
}

base::Status Server::setupLog() {
  auto size = utils::ParseBytes(CommonConfig.Logging.MaxSize);
  if (!size.ok()) {
    LOG_ERROR("Parsing log size failed: {}", size.error().message);
    return size.error();
  }
  // The parsed size is unsigned and the rotator is given a signed one; without the cap a value
  // above the int64 maximum would turn negative.
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(*size, max));
  logger::Init(
      logger::NewFileRotator(CommonConfig.Logging.LogPath, bytes, CommonConfig.Logging.MaxAge),
      CommonConfig.Logging.Level);
  return {};
}

HttpLimits Server::httpLimits() const {
  const exporter::WebOptions& web = Options.Web;
  HttpLimits l;
  l.read_header_timeout = web.ReadHeaderTimeout;
  l.idle_timeout = web.IdleTimeout;
  l.write_timeout = web.WriteTimeout;
  // A stall time longer than the write time could never take effect: with a write time of 5 s, a
  // stall time of 30 s becomes 5 s.
  l.write_stall_timeout = std::min(l.write_stall_timeout, web.WriteTimeout);
  l.max_reply_memory = web.MaxReplyMemory;
  l.return_memory_after = Options.ReturnMemoryAfter;
  // The limit is raised before the cap is worked out, so that connections are counted against the
  // descriptors really available.
  const uint64_t descriptors = RaiseDescriptorLimit();
  l.max_connections = ConnectionCap(web.MaxConnections, descriptors);
  if (static_cast<int64_t>(l.max_connections) < web.MaxConnections) {
    LOG_WARN("web.max_connections lowered from {} to {} to stay within the open-file limit of {}",
             web.MaxConnections, l.max_connections, descriptors);
  }
  return l;
}

base::Status Server::setupHttpServer() {
  exporter::RegisterPrometheus(process_.registry, *promReg);
  gatherer_ = std::make_unique<expo::SharedGatherer>(promReg, kJoinGrace);

  auto mux = std::make_shared<ServeMux>();
  const std::string& metrics_path = CommonConfig.MetricsPath;
  // Checked before registering, because "/" and "/favicon.ico" are added to the same mux further
  // down.
  if (auto st = ValidateMetricsPath(metrics_path); !st.ok()) return st;
  if (auto st = mux->Handle(metrics_path,
                            [this](ResponseWriter& w, const HttpRequest& r) { ServeHTTP(w, r); });
      !st.ok()) {
    return st;
  }

  const RateLimitFlags& rl = process_.rate_limit;
  // A limiter that cannot be built does not end start-up, unlike a bad metrics path or web config
  // file.
  if (rl.use != nullptr && *rl.use) {
    auto limiter = ratelimit::NewRateLimiter(*rl.interval, *rl.size);
    if (!limiter.ok()) {
      LOG_ERROR("ratelimit middleware init error: {}", limiter.error().message);
      LOG_WARN("Rate limiting is off: the metrics path is served without limit");
    } else {
      Use({Ratelimit(std::move(*limiter))});
    }
  }

  // Read before anything is announced: a file that cannot be used ends start-up.
  exporter::WebConfig web;
  // Without a file `web` keeps its defaults, and the checks below decide on TLS, passwords and
  // extra headers from those.
  if (!Options.Web.ConfigFile.empty()) {
    auto loaded = exporter::LoadWebConfig(Options.Web.ConfigFile, "web.config_file");
    if (!loaded.ok()) return loaded.error();
    web = std::move(*loaded);
  }
  std::shared_ptr<TlsContextSource> tls;
  if (web.Tls) {
    auto source = TlsContextSource::Create(std::move(*web.Tls));
    if (!source.ok()) {
      return base::Error("web.config_file " + gotext::Quote(Options.Web.ConfigFile) + ": " +
                         source.error().message);
    }
    tls = std::move(*source);
  }
  if (web.Http2) {
    LOG_WARN("web.config_file {}: http_server_config.http2 is set, but only HTTP/1.1 is offered",
             gotext::Quote(Options.Web.ConfigFile));
  }

  const std::string addr = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::fputs(
      fmt::format("Listening and serving {} on [{}://{}]\n", Name, tls ? "https" : "http", addr)
          .c_str(),
      stdout);
  // Stdout is buffered when it goes to a pipe or a file; the flush lets a supervisor see the line
  // at once.
  std::fflush(stdout);

  const HttpLimits limits = httpLimits();
  // The handler shares the mux rather than copying it, so the landing page and icon routes added
  // below are reached through it too.
  Handler routed = [mux](ResponseWriter& w, const HttpRequest& r) { mux->ServeHTTP(w, r); };
  // The guard wraps the whole mux, so the landing page and the icon pass through it as well as the
  // metrics path. With headers but no users `auth` is null.
  if (!web.BasicAuthUsers.empty() || !web.Headers.empty()) {
    BasicAuth::Options checks;
    checks.slots = PasswordCheckLimits(limits);
    auto auth = web.BasicAuthUsers.empty()
                    ? nullptr
                    : std::make_shared<BasicAuth>(std::move(web.BasicAuthUsers), checks);
    routed = GuardHandler(std::move(routed), std::move(auth), std::move(web.Headers), Name);
  }
  auto srv = std::make_unique<HttpServer>(addr, std::move(routed), limits, std::move(tls));

  auto page = NewLandingPage("", Name, {LandingPageLinks{metrics_path, "Metrics"}}, Version);
  if (!page.ok()) {
    LOG_ERROR("Failed to create landing page: {}", page.error().message);
    return page.error();
  }
  auto landing = std::make_shared<LandingPageHandler>(std::move(*page));
  auto icon = std::make_shared<favicon>();
  if (auto st = mux->Handle(
          "/", [landing](ResponseWriter& w, const HttpRequest& r) { landing->ServeHTTP(w, r); });
      !st.ok()) {
    return st;
  }
  if (auto st =
          mux->Handle("/favicon.ico",
                      [icon](ResponseWriter& w, const HttpRequest& r) { icon->ServeHTTP(w, r); });
      !st.ok()) {
    return st;
  }

  // Assigned last, so that a failed set-up leaves `server` null, a case Stop checks for.
  server = std::move(srv);
  LOG_INFO("Server is running on {}", addr);
  return {};
}

// The order matters: arguments are parsed before the configuration is loaded, the log settings
// come from that configuration, and the HTTP set-up needs both `Options` and the parsed flags.
base::Status Server::SetUp() {
  const exporter::CommandLine& cl = process_.command_line;
  cl.app->Parse(cl.args);
  loadConfig();
  // Unlike the original keys, the service's own keys are not defaulted when invalid.
  const auto& options = process_.config.options;
  if (!options.ok()) {
    LOG_ERROR("SetUp error: {}", options.error().message);
    return options.error();
  }
  Options = *options;
  if (auto st = setupLog(); !st.ok()) {
    LOG_ERROR("SetUp error: {}", st.error().message);
    return st;
  }
  if (auto st = setupHttpServer(); !st.ok()) {
    LOG_ERROR("SetUp error: {}", st.error().message);
    return st;
  }
  // A failure here is logged and start-up goes on, unlike the steps above.
  if (auto st = process_.config.unpack(ExporterConfig); !st.ok()) {
    LOG_ERROR("Failed to unpack config: {}", st.error().message);
    LOG_INFO("Use default config");
  }
  // Comes after the unpacking so that the command line wins over the file; an empty value leaves
  // the file's setting.
  if (cl.scrape.scrape_uri != nullptr && !cl.scrape.scrape_uri->empty()) {
    LOG_INFO("Using command-line parameters to override configuration parameters");
    ExporterConfig.ScrapeUri = *cl.scrape.scrape_uri;
  }
  return {};
}

void Server::ServeHTTP(ResponseWriter& w, const HttpRequest& r) {
  Request req{r, w, std::nullopt, handlers};
  // A step that ended the request has already written its reply, so nothing more may be written to
  // `w`.
  if (!req.Run()) return;
  const auto budget = ScrapeBudget(r.Header(kScrapeTimeoutHeader), Options.ScrapeTimeout);
  const auto accept = r.Header("Accept");
  const auto accept_encoding = r.HeaderValues("Accept-Encoding");
  // Counted from the arrival of the request, not from now: with a budget of 9.5 s, a request that
  // waited 2 s for a worker has 7.5 s left. The same deadline then bounds the encoding in
  // StreamReply.
  const auto deadline = base::Deadline::At(r.received + budget);
  const auto gathered = gatherer_->Gather(deadline, expo::AheadFor(accept, accept_encoding));
  if (gathered.joined) LOG_DEBUG("Scrape served by the metrics collection in flight");
  WriteReply(w, expo::StreamReply(gathered.gathering, accept, accept_encoding, deadline));
}

base::Status Server::Run() {
  // A second signal while stopping ends the process at once.
  std::thread([this] {
    // The first signal only calls Exit, which wakes the free function Run to do the orderly stop;
    // the second lambda handles the next one. _Exit runs no destructors and flushes no streams,
    // hence the explicit flush before it.
    utils::HandleSignals([this] { Exit(); },
                         [](int) {
                           std::fflush(stdout);
                           std::_Exit(1);
                           return false;
                         });
  }).detach();
  LOG_INFO("{} sucessfully setup. SetUp running.", Name);
  LOG_INFO("Runing  {}", Name);
  auto st = server->ListenAndServe();
  // A server-closed error is how listening ends after a shutdown, so it counts as success.
  if (st.ok() || IsServerClosed(st.error())) return {};
  LOG_ERROR("ListenAndServe Error: {}\n", st.error().message);
  return st;
}

void Server::Stop() {
  LOG_INFO("Stopping Server");
  logger::LogOutput("Shutting down server...");
  base::Status st;
  // Waits at most one second for the shutdown. With no server the status stays at its default,
  // success.
  if (server) st = server->Shutdown(1s);
  if (st.ok()) {
    LOG_INFO("Server gracefully stopped");
  } else if (base::IsDeadlineExceeded(st.error())) {
    LOG_WARN("Server shutdown timed out");
  } else {
    LOG_ERROR("Server Shutdown Error: {}", st.error().message);
  }
}

const char* BuildVersion() {
  return utils::BuildVersion();
}

// Blocks until the service ends. It returns the set-up error or the one that ended listening, and
// success after a stop by signal.
base::Status Run(const std::string& name, std::string version, const ProcessContext& process) {
  logger::InitDefaultLog();
  if (version.empty()) version = kDefaultVersion;
  auto reg = std::make_shared<expo::Registry>();
  // Lives until the process ends: request and signal threads may outlast this function.
  auto s = std::make_shared<Server>(name, version, exporter::DefaultConfig(), reg, process);
  s->PrintVersion();
  if (auto st = s->SetUp(); !st.ok()) {
    LOG_ERROR("SetUp error: {}", st.error().message);
    return st;
  }
  // From here on every new thread leaves SIGINT and SIGTERM to the signal task.
  utils::BlockExitSignals();
  // The thread holds its own reference to the server, because it is detached and may still be
  // running when this function returns.
  std::thread([s] {
    auto st = s->Run();
    if (!st.ok()) {
      LOG_ERROR("Run error: {}", st.error().message);
      // Stored before Exit: when that call is what wakes the waiting thread, the lock inside
      // ExitSignal makes the error visible to it.
      s->Error = st.error();
    }
    s->Exit();
  }).detach();
  s->ExitSignal.Wait();
  s->Stop();
  LOG_INFO("Exit exporter server completed");
  if (s->Error) return *s->Error;
  return {};
}

}  // namespace server
