#include "exporter/config.h"

#include <sys/stat.h>

#include <utility>

#include "exporter/collectors_file.h"
#include "exporter/config_yaml.h"
#include "logger/logger.h"

namespace exporter {

using namespace std::chrono_literals;

namespace {

// The keys of each struct and the members they fill; other keys are ignored.
constexpr yaml::Decoder::Keyed<LogConfig> kLogFields[] = {
    {"level", &LogConfig::Level},
    {"log_path", &LogConfig::LogPath},
    {"max_size", &LogConfig::MaxSize},
    {"max_age", &LogConfig::MaxAge},
};

constexpr yaml::Decoder::Keyed<InstanceConnection> kConnectionFields[] = {
    {"name", &InstanceConnection::Name},
    {"host", &InstanceConnection::Host},
    {"port", &InstanceConnection::Port},
    {"user", &InstanceConnection::User},
    {"password", &InstanceConnection::Password},
    {"dbname", &InstanceConnection::DBName},
    {"sslmode", &InstanceConnection::SSLMode},
    {"sslrootcert", &InstanceConnection::SSLRootCert},
    {"sslcert", &InstanceConnection::SSLCert},
    {"sslkey", &InstanceConnection::SSLKey},
    {"channel_binding", &InstanceConnection::ChannelBinding},
    {"dsn", &InstanceConnection::DSN},
};

void DecodeLog(yaml::Decoder& d, const yaml::Node& n, LogConfig& out) {
  d.Struct(
      n, "exporter.LogConfig", [&] { out = LogConfig{}; },
      [&](const std::string& key, const yaml::Node& v) {
        d.Member<LogConfig>(key, v, out, kLogFields);
      });
}

void DecodeConnection(yaml::Decoder& d, const yaml::Node& n, InstanceConnection& out) {
  // "model.InstanceConnection": the name decoding errors have always shown for this type.
  d.Struct(
      n, "model.InstanceConnection", [&] { out = InstanceConnection{}; },
      [&](const std::string& key, const yaml::Node& v) {
        d.Member<InstanceConnection>(key, v, out, kConnectionFields);
      });
}

// The result tells DecodeInstances whether to keep the entry.
bool DecodeInstance(yaml::Decoder& d, const yaml::Node& n, InstanceConfig& out) {
  return d.Struct(
      n, "exporter.InstanceConfig", [&] { out = InstanceConfig{}; },
      [&](const std::string& key, const yaml::Node& v) {
        if (key == "name") {
          d.String(v, out.Name);
        } else if (key == "connection") {
          DecodeConnection(d, v, out.Connection);
        } else if (key == "labels") {
          d.StringMap(v, out.Labels);
        }
      });
}

// A given list replaces the old one as a whole; its entries start empty. An entry that is not
// a mapping is left out.
void DecodeInstances(yaml::Decoder& d, const yaml::Node& n, std::vector<InstanceConfig>& out) {
  if (n.kind == yaml::Node::Kind::kNull) {
    out.clear();
    return;
  }
  if (n.kind != yaml::Node::Kind::kSequence) {
    d.TypeError(n, "[]exporter.InstanceConfig");
    return;
  }
  // Building a separate list keeps new entries from inheriting fields of the old ones at the same
  // position.
  std::vector<InstanceConfig> list;
  for (const yaml::Node* item : n.children) {
    InstanceConfig inst;
    if (DecodeInstance(d, *item, inst)) list.push_back(std::move(inst));
  }
  out = std::move(list);
}

// Decodes the document into `out`, key by key over what `out` already holds.
base::Status DecodeConfig(const yaml::Document& doc, Config& out) {
  // One decoder serves all nested sections, so type errors from different places are reported
  // together by Result. An empty document changes nothing and succeeds.
  yaml::Decoder d;
  if (doc.present()) {
    // The empty first callback clears nothing, which is what lets loadConfig keep the values it
    // started with.
    d.Struct(
        *doc.root(), "exporter.Config", [&] {},
        [&](const std::string& key, const yaml::Node& v) {
          if (key == "log") {
            DecodeLog(d, v, out.Logging);
          } else if (key == "address") {
            d.String(v, out.Address);
          } else if (key == "port") {
            d.Int(v, out.Port);
          } else if (key == "metricsPath") {
            d.String(v, out.MetricsPath);
          } else if (key == "instances") {
            DecodeInstances(d, v, out.Instances);
          }
        });
  }
  return d.Result();
}

// Fills what the file left empty from the default instance; the password has no default.
void ApplyInstanceDefaults(InstanceConfig& inst, const InstanceConfig& def) {
  // Empty text and port 0 both count as not given, so an entry with only a host gets port 5432,
  // and an explicit 0 does too. A given dsn does not stop the other fields from being filled.
  if (inst.Name.empty()) inst.Name = def.Name;
  auto& c = inst.Connection;
  if (c.Host.empty()) c.Host = def.Connection.Host;
  if (c.Port == 0) c.Port = def.Connection.Port;
  if (c.User.empty()) c.User = def.Connection.User;
  if (c.DBName.empty()) c.DBName = def.Connection.DBName;
}

// The exporter's configuration from the file's text: only what the file says (no logging or
// HTTP defaults, which the exporter does not use), instances defaulted.
base::Result<Config> DecodeExporterConfig(const base::Result<std::string>& text,
                                          const base::Result<ServiceOptions>& options) {
  // The first failure wins, in the order read, parse, decode, options; a type error in the
  // exporter's keys therefore hides an error in the service's own keys.
  if (!text.ok()) return text.error();
  auto doc = yaml::Parse(*text);
  if (!doc.ok()) return std::move(doc).error();
  Config cfg;
  if (auto s = DecodeConfig(*doc, cfg); !s.ok()) return s.error();
  if (!options.ok()) return options.error();
  cfg.Options = *options;

  const Config& def = DefaultConfig();
  // front() on an empty vector is undefined, and it is used below even when the file lists
  // instances of its own.
  if (def.Instances.empty()) return base::Error("default instances is not initialized");
  if (cfg.Instances.empty()) {
    // Nothing configured: monitor the built-in default instance.
    cfg.Instances.push_back(def.Instances.front());
  }
  for (auto& inst : cfg.Instances) ApplyInstanceDefaults(inst, def.Instances.front());
  return cfg;
}

Config MakeDefaultConfig() {
  Config c;
  c.Logging.Level = "debug";
  c.Logging.LogPath = "/var/log/exporter.log";
  c.Logging.MaxSize = "10MB";
  // Seven days.
  c.Logging.MaxAge = 168h;
  c.Address = "127.0.0.1";
  c.Port = 8080;
  c.MetricsPath = "/metrics";
  InstanceConfig inst;
  inst.Name = "velmora";
  inst.Connection.Host = "127.0.0.1";
  inst.Connection.Port = 5432;
  inst.Connection.User = "velmora";
  inst.Connection.DBName = "velmora";
  c.Instances.push_back(std::move(inst));
  return c;
}

}  // namespace

const Config& DefaultConfig() {
  // Built on the first call, once even if several threads arrive together; the reference stays
  // valid until the program ends.
  static const Config kDefault = MakeDefaultConfig();
  return kDefault;
}

ConfigFlags DefineFlags(cli::App& app) {
  ConfigFlags flags;
  // The returned pointer refers to flag storage that Parse fills, so flags must be defined before
  // LoadStartupConfig runs.
  flags.config_path =
      app.String("config", "Configuration file", "/etc/tarvo-exporter/velmora-exporter.yaml", 'c');
  app.SetShort("help", 'h');
  return flags;
}

StartupConfig LoadStartupConfig(const CommandLine& cl, ConfigText& source) {
  if (cl.app) cl.app->Parse(cl.args);
  CheckScrapeFlags(cl.scrape);

  const std::string path = cl.config.config_path ? *cl.config.config_path : std::string();
  const auto text = source.Read(path);
  auto options = FileOptions(path, *text);
  // The user's collectors are read with the keys: a file refused ends start-up like a key.
  if (options.ok() && !options->CollectorFiles.empty()) {
    auto collectors = LoadCollectors(options->CollectorFiles);
    if (collectors.ok()) {
      options->Collectors = std::move(*collectors);
    } else {
      options = std::move(collectors).error();
    }
  }
  auto cfg = DecodeExporterConfig(*text, options);
  return StartupConfig{std::move(cfg), std::move(options)};
}

StartupConfig LoadStartupConfig(const CommandLine& cl) {
  ConfigText source;
  return LoadStartupConfig(cl, source);
}

base::Result<Config> LoadConfig(const CommandLine& cl) {
  // Runs the whole start-up reading, including the command-line parse, and discards the separate
  // options.
  return LoadStartupConfig(cl).config;
}

void loadConfig(const std::string& path, ConfigText& source, Config& target) {
  const auto text = source.Read(path);
  if (!text->ok()) {
    LOG_ERROR("Failed to read config file: {}", text->error().message);
    LOG_INFO("Use default config");
    return;
  }
  auto doc = yaml::Parse(**text);
  if (!doc.ok()) {
    LOG_ERROR("Failed to parse config file: {}", doc.error().message);
    LOG_INFO("Use default config");
    return;
  }
  // Values of the wrong type leave only their own fields as they were.
  if (auto s = DecodeConfig(*doc, target); !s.ok()) {
    LOG_ERROR("Failed to parse config file: {}", s.error().message);
    LOG_INFO("Use default config");
    return;
  }
  LOG_INFO("Loaded config file from: {}", path);
  LOG_INFO("CommonConfig file loaded");
}

void loadConfig(const std::string& path, Config& target) {
  ConfigText source;
  loadConfig(path, source, target);
}

base::Status Unpack(const std::string& path, ConfigText& source, Settings& target) {
  // A kept text stands for the file, also when its path went away after it was read (a pipe
  // removed once written).
  struct stat st;
  if (!source.Kept(path) && ::stat(path.c_str(), &st) != 0) {
    LOG_ERROR("{} file not found", path);
    LOG_DEBUG("Use default config");
    return {};
  }
  const auto text = source.Read(path);
  if (!text->ok() && IsOpenFailed(text->error())) {
    LOG_ERROR("Failed to open config file: {}", text->error().message);
    return text->error();
  }
  if (!text->ok()) return base::Error("yaml: input error: " + text->error().message);
  auto doc = yaml::Parse(**text);
  if (!doc.ok()) return std::move(doc).error();
  if (!doc->present()) return base::Error("EOF");
  yaml::Decoder d;
  // The name decoding errors have always shown for the scrape settings.
  d.Struct(
      *doc->root(), "config.Settings", [&] {},
      [&](const std::string& key, const yaml::Node& v) {
        if (key == "scrape_uri") {
          d.String(v, target.ScrapeUri);
        } else if (key == "insecure") {
          d.Bool(v, target.Insecure);
        }
      });
  return d.Result();
}

base::Status Unpack(const std::string& path, Settings& target) {
  ConfigText source;
  return Unpack(path, source, target);
}

}  // namespace exporter
