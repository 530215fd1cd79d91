// The real exporter binary, started with a throwaway configuration on a free port.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "raw_client.h"
#include "rig/process.h"

namespace testing_exporter {

using namespace std::chrono_literals;

struct Options {
  std::string address = "127.0.0.1";
  std::string metrics_path = "/metrics";  // written as given, quoted
  std::string level = "info";
  std::string extra_log_yaml;  // more keys inside `log:`
  std::string extra_yaml;      // more top-level keys, each line complete
  std::vector<std::string> args;
  // A command the exporter is started through, e.g. {"prlimit", "--nofile=1024:1024", "--"}.
  std::vector<std::string> wrapper;
  // The `connection:` mapping of the instance, indented by six blanks; by default a port that
  // nobody listens on, so that start-up goes on without a database.
  std::string connection_yaml;
};

class Exporter {
 public:
  explicit Exporter(Options o) : opts_(std::move(o)) {
    if (opts_.connection_yaml.empty()) {
      opts_.connection_yaml =
          "      host: 127.0.0.1\n      port: " + std::to_string(rig::FreePort()) + "\n";
    }
    const std::string yaml =
        "address: \"" + opts_.address + "\"\nport: " + std::to_string(port_) + "\nmetricsPath: \"" +
        opts_.metrics_path + "\"\nlog:\n  level: " + opts_.level + "\n  log_path: " + log_path() +
        "\n" + opts_.extra_log_yaml + opts_.extra_yaml +
        "instances:\n  - name: test\n    connection:\n" + opts_.connection_yaml;
    config_ = dir_.Write("exporter.yaml", yaml);
    std::vector<std::string> argv = opts_.wrapper;
    argv.push_back(VX_EXPORTER_BIN);
    argv.push_back("--config=" + config_);
    argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
    launched_ = std::chrono::steady_clock::now();
    proc_ = std::make_unique<rig::Process>(rig::Process::Options{argv, {}, dir_.path(), {}});
  }

  // Polls the icon (never rate limited) until the service answers or the process ends.
  bool WaitReady(std::chrono::milliseconds timeout = 30s) {
    return rig::Process::WaitFor(
               [&] { return !proc_->Running() || rig::HttpGet(port_, "/favicon.ico").ok; },
               timeout) &&
           proc_->Running();
  }

  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return rig::Process::WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
  }

  std::string Log() const { return rig::ReadFile(log_path()); }
  std::string log_path() const { return dir_.File("exporter.log"); }
  const std::string& config_path() const { return config_; }
  int port() const { return port_; }
  rig::Process& proc() { return *proc_; }
  std::chrono::steady_clock::time_point launched() const { return launched_; }

 private:
  Options opts_;
  rig::TempDir dir_;
  int port_ = rig::FreePort();
  std::string config_;
  std::chrono::steady_clock::time_point launched_;
  std::unique_ptr<rig::Process> proc_;
};

inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// True when `lines` appear in `text` in this order.
inline bool InOrder(const std::string& text, const std::vector<std::string>& lines,
                    std::string* missing = nullptr) {
  size_t pos = 0;
  for (const auto& l : lines) {
    pos = text.find(l, pos);
    if (pos == std::string::npos) {
      if (missing) *missing = l;
      return false;
    }
    pos += l.size();
  }
  return true;
}

}  // namespace testing_exporter
