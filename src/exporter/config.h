// The configuration file: keys, built-in defaults and its three readings.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/app.h"
#include "exporter/config_file.h"
#include "exporter/config_text.h"
#include "exporter/instance_connection.h"
#include "exporter/options.h"
#include "exporter/scrape_flags.h"

namespace exporter {

struct LogConfig {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;
  std::chrono::nanoseconds MaxAge{0};
};

struct InstanceConfig {
  std::string Name;
  InstanceConnection Connection;
  std::map<std::string, std::string> Labels;
};

struct Config {
  LogConfig Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  std::vector<InstanceConfig> Instances;
  ServiceOptions Options;
};

// The built-in default configuration (one default instance).
const Config& DefaultConfig();

// The `config` flag (and -h for help), defined on the process flag set.
struct ConfigFlags {
  std::string* config_path = nullptr;
};
ConfigFlags DefineFlags(cli::App& app);

// What the readings need from the command line.
struct CommandLine {
  cli::App* app = nullptr;
  std::vector<std::string> args;  // after the program path
  ScrapeFlags scrape;
  ConfigFlags config;
};

// The first of the readings, as start-up hands it on: the exporter's configuration and, decoded
// from the same text, the service's own keys, which the service takes whatever became of the
// exporter's configuration. Both sides thus see one version of those keys.
struct StartupConfig {
  base::Result<Config> config;
  base::Result<ServiceOptions> options;
};

// Each reading takes the file's text from `text`, which the start-up passes to all three, so that
// a pipe or a device, read once by the first, still gives the later ones its bytes. The forms
// without it read the file themselves.

// The exporter's reading: first parse of the command line (and its check), then the file with
// per-instance defaults, and the service's own keys beside it.
StartupConfig LoadStartupConfig(const CommandLine& cl, ConfigText& text);
StartupConfig LoadStartupConfig(const CommandLine& cl);
// The exporter's configuration of that reading alone.
base::Result<Config> LoadConfig(const CommandLine& cl);

// The service's reading: overlays the file on `target` (which holds the defaults); logs its own
// failures and always succeeds.
void loadConfig(const std::string& path, ConfigText& text, Config& target);
void loadConfig(const std::string& path, Config& target);

// The scrape settings' reading.
base::Status Unpack(const std::string& path, ConfigText& text, Settings& target);
base::Status Unpack(const std::string& path, Settings& target);

}  // namespace exporter
