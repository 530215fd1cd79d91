// The service object: start-up (SetUp), serving (Run), the one-shot exit trigger and the stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/app.h"
#include "expo/registry.h"
#include "expo/shared_gather.h"
#include "exporter/config.h"
#include "exporter/options.h"
#include "exporter/registry.h"
#include "exporter/scrape_flags.h"
#include "server/http.h"
#include "server/request.h"
#include "utils/build_info.h"

namespace server {

// The three rate-limit flags, defined on the process flag set by this module.
struct RateLimitFlags {
  std::chrono::nanoseconds* interval = nullptr;
  int64_t* size = nullptr;
  bool* use = nullptr;
};
RateLimitFlags DefineFlags(cli::App& app);

// The configuration as set-up takes it from main: the service's own keys of the first reading,
// and the two later readings, which set-up takes at their turn (loadConfig before the log is
// set up, Unpack after the HTTP front). The service never names the file itself.
struct ConfigReadings {
  base::Result<exporter::ServiceOptions> options;
  std::function<void(exporter::Config& target)> loadConfig;
  std::function<base::Status(exporter::Settings& target)> unpack;
};

// What process initialisation hands to the service: the flag set with its arguments, the
// flags, the process-wide collector registry and the configuration's readings.
struct ProcessContext {
  exporter::CommandLine command_line;
  RateLimitFlags rate_limit;
  std::shared_ptr<exporter::Registry> registry;
  ConfigReadings config;
};

// A signal without payload that is closed once and never reopened.
class OneShot {
 public:
  void Close();
  void Wait();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class Server {
 public:
  Server(std::string name, std::string version, exporter::Config config,
         std::shared_ptr<expo::Registry> prom_reg, const ProcessContext& process);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status SetUp();
  // Starts the signal task and serves until Stop; an error only when the listener failed.
  base::Status Run();
  // Graceful HTTP shutdown with a 1 second deadline.
  void Stop();
  // Closes ExitSignal once; later calls do nothing. Safe from any thread.
  void Exit();
  void PrintVersion();
  // The metrics path: the middleware chain, then the exposition of promReg.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r);
  // Appends steps to the end of the middleware chain (only while setting up).
  void Use(std::vector<HandlerFunc> steps);

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<expo::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  OneShot ExitSignal;
  // Written by the run task before it calls Exit; read after ExitSignal has closed.
  std::optional<base::Error> Error;
  std::once_flag callback;
  exporter::Settings ExporterConfig;
  std::unique_ptr<HttpServer> server;
  // The service's own keys (scrape deadline, connection cap, scrape-health families).
  exporter::ServiceOptions Options;

 private:
  void loadConfig();
  base::Status setupLog();
  base::Status setupHttpServer();
  // The HTTP front's limits from the web keys, the connection cap within the descriptor limit.
  HttpLimits httpLimits() const;

  const ProcessContext& process_;
  // Overlapping scrapes share one collection.
  std::unique_ptr<expo::SharedGatherer> gatherer_;
};

// A metrics path the router can serve: starts with "/" and is neither "/" nor "/favicon.ico".
base::Status ValidateMetricsPath(const std::string& path);

// The service's version when the build gives none.
inline constexpr const char* kDefaultVersion = utils::kDefaultVersion;
// The version set when the program is built.
const char* BuildVersion();

// The entry of the second start-up phase: set-up, serve, wait for the exit trigger, stop.
// Returns the error that should end the process with status 1.
base::Status Run(const std::string& name, std::string version, const ProcessContext& process);

}  // namespace server
