/*
 * Turns a connection string into a ConnConfig by layering keyword maps, a later layer overwriting
 * an earlier one: defaults, environment, service file, connection string. ParseConfig reads the
 * surroundings from the process, while ParseConfigIn takes them from its caller and runs Resolve.
 * Resolve merges first, then converts the numbers, expands the hosts into attempts, looks up a
 * missing password and passes unknown keywords on as runtime parameters. It also leaves the merged
 * settings with ParseConfigIn, which needs them to mask values in an error text.
 */
#include "velmora/conn_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <set>

#include "velmora/connect.h"
#include "velmora/pass_file.h"
#include "velmora/service_file.h"

namespace velmora {
namespace {

using base::Error;
using base::Result;

// Drives both FromProcess and EnvironmentSettings, so a new variable needs only a row here and a
// new array size. A size larger than the number of rows would leave null names at the end, which
// must not reach getenv.
constexpr std::array<std::pair<const char*, const char*>, 17> kEnvVars{{
    {"PGHOST", "host"},
    {"PGPORT", "port"},
    {"PGDATABASE", "database"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGPASSFILE", "passfile"},
    {"PGAPPNAME", "application_name"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGSSLMODE", "sslmode"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGCHANNELBINDING", "channel_binding"},
    {"PGTARGETSESSIONATTRS", "target_session_attrs"},
    {"PGSERVICE", "service"},
    {"PGSERVICEFILE", "servicefile"},
    {"PGLOGGERLEVEL", "loggerLevel"},
}};

// Keywords the driver interprets itself; every other keyword goes to the server at start-up.
const std::set<std::string>& InterpretedKeywords() {
  // A keyword that Resolve starts to read must be added here too, or its last loop would also copy
  // it into runtime_params.
  static const std::set<std::string> kKeys{"host",
                                           "port",
                                           "database",
                                           "user",
                                           "password",
                                           "passfile",
                                           "connect_timeout",
                                           "sslmode",
                                           "sslrootcert",
                                           "sslcert",
                                           "sslkey",
                                           "sslinline",
                                           "sslpassword",
                                           "channel_binding",
                                           "target_session_attrs",
                                           "min_read_buffer_size",
                                           "cp_buffer_size",
                                           "service",
                                           "servicefile",
                                           "krbsrvname",
                                           "krbspn",
                                           "loggerLevel",
                                           "disable_prepared_binary_result",
                                           "allow_encoding_changes"};
  return kKeys;
}

// Decimal integer of `bits` width, with an optional sign when signed.
Result<int64_t> ParseDecimal(const std::string& s, int bits, bool is_signed) {
  // Both errors quote the text as given, so a setting's value ends up in the message; MaskValues
  // handles that later.
  auto syntax = [&] { return Error("parsing \"" + s + "\": invalid syntax"); };
  auto range = [&] { return Error("parsing \"" + s + "\": value out of range"); };
  size_t i = 0;
  bool negative = false;
  if (is_signed && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Catches the empty string and a lone sign, which the digit loop would otherwise let through as
  // 0.
  if (i == s.size()) return syntax();
  // Capped above every limit so that long digit runs cannot wrap around.
  constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(1) << 65;
  unsigned __int128 value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return syntax();
    // The product cannot overflow before the cap applies: ten times 2^65 plus nine is far below
    // 2^128.
    value = std::min<unsigned __int128>(value * 10 + static_cast<unsigned>(s[i] - '0'), kCap);
  }
  if (is_signed) {
    unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
    // The negative side reaches one further: with 32 bits the limit is 2147483648, so -2147483648
    // passes and +2147483648 is out of range.
    if (negative ? value > limit : value >= limit) return range();
    // Subtracting one before the negation keeps the lowest value representable: for -2^63 the cast
    // sees 2^63-1, which negates to -2^63+1, and the final -1 completes it. For "-0" the unsigned
    // subtraction wraps, the cast gives -1, and the result is 1-1 = 0.
    return negative ? -static_cast<int64_t>(static_cast<uint64_t>(value - 1)) - 1
                    : static_cast<int64_t>(value);
  }
  unsigned __int128 limit = static_cast<unsigned __int128>(1) << bits;
  if (value >= limit) return range();
  return static_cast<int64_t>(value);
}

// Never returns an empty list, which Resolve relies on when it takes ports[0] and hosts.front().
// Empty items are kept: "" gives one empty string and "a,,b" gives three items.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    out.push_back(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// An absent key and an empty value look the same here; callers that must tell them apart use find
// instead.
std::string Get(const Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

void MergeInto(Settings& into, const Settings& from) {
  for (const auto& [key, value] : from) into[key] = value;
}

Error CannotParse(const std::string& masked, const std::string& message, const Error& reason) {
  return Error::Wrap("cannot parse `" + masked + "`: " + message + " (" + reason.message + ")",
                     reason);
}

// Error texts repeat setting values (a port, a service name, a file path), and a value may hold a
// password that a missing blank or quote made part of it (port= password=secret): every value
// that masking would change is shown masked, as the connection string is.
Error MaskValues(const Error& e, const Settings& settings) {
  Error out = e;
  for (const auto& [key, value] : settings) {
    const std::string masked = MaskConnString(value);
    if (masked == value) continue;
    // The search resumes after the inserted mask. Starting again at the same place could find the
    // value inside its own mask and never end.
    for (size_t pos = 0; (pos = out.message.find(value, pos)) != std::string::npos;
         pos += masked.size()) {
      out.message.replace(pos, value.size(), masked);
    }
  }
  // CannotParse puts the reason's text in its own message and also hands the reason to Wrap, so
  // the chain of causes needs the same masking.
  if (e.cause) out.cause = std::make_shared<const Error>(MaskValues(*e.cause, settings));
  return out;
}

std::optional<LogLevel> LevelByName(std::string name) {
  // Makes "WARN" and "warn" equal. The lambda takes unsigned char because tolower is undefined for
  // negative char values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, LogLevel> kLevels[] = {
      {"none", LogLevel::kNone}, {"error", LogLevel::kError}, {"warn", LogLevel::kWarn},
      {"info", LogLevel::kInfo}, {"debug", LogLevel::kDebug}, {"trace", LogLevel::kTrace},
  };
  for (const auto& [n, l] : kLevels) {
    if (name == n) return l;
  }
  return std::nullopt;
}

}  // namespace

Environment Environment::FromProcess() {
  Environment env;
  for (const auto& [var, key] : kEnvVars) {
    // A variable that is set but empty is still recorded; EnvironmentSettings is what drops it.
    if (const char* v = std::getenv(var); v != nullptr) env.vars[var] = v;
  }
  env.user = CurrentOsUser();
  return env;
}

// The host is the first socket directory that exists, otherwise localhost. Without a known OS
// user, the user, passfile and servicefile keys stay absent rather than empty, and Resolve then
// skips the password file unless another layer names one.
Settings DefaultSettings(const Environment& env) {
  Settings s;
  s["host"] = "localhost";
  for (const std::string& dir : env.socket_dirs) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      s["host"] = dir;
      break;
    }
  }
  s["port"] = "5432";
  if (env.user) {
    s["user"] = env.user->name;
    s["passfile"] = env.user->home + "/.pgpass";
    s["servicefile"] = env.user->home + "/.pg_service.conf";
  }
  s["target_session_attrs"] = "any";
  s["min_read_buffer_size"] = std::to_string(wire::kDefaultReceiveBuffer);
  s["cp_buffer_size"] = "65536";
  return s;
}

Settings EnvironmentSettings(const Environment& env) {
  Settings s;
  for (const auto& [var, key] : kEnvVars) {
    auto it = env.vars.find(var);
    // With PGPORT set to nothing, the default port 5432 therefore stays in force.
    if (it != env.vars.end() && !it->second.empty()) s[key] = it->second;
  }
  return s;
}

const DriverLog* DriverLogAt(LogLevel level) {
  // The entries must follow the order of the LogLevel values from kError up, because the distance
  // from kError is the index. A level outside the table gives null.
  static const DriverLog kLogs[] = {DriverLog(LogLevel::kError), DriverLog(LogLevel::kWarn),
                                    DriverLog(LogLevel::kInfo), DriverLog(LogLevel::kDebug),
                                    DriverLog(LogLevel::kTrace)};
  int index = static_cast<int>(level) - static_cast<int>(LogLevel::kError);
  if (index < 0 || index >= static_cast<int>(std::size(kLogs))) return nullptr;
  return &kLogs[index];
}

LoginParams ConnConfig::MakeLoginParams() const {
  LoginParams p;
  p.user = user;
  p.password = password;
  p.database = database;
  p.runtime_params = runtime_params;
  p.min_read_buffer_size = min_read_buffer_size;
  p.channel_binding = channel_binding;
  p.log = log;
  return p;
}

namespace {

// ParseConfigIn before its error texts are masked; `seen` gets the settings as merged so far.
Result<std::shared_ptr<const ConnConfig>> Resolve(std::string_view dsn, const Environment& env,
                                                  Settings& seen) {
  // Made first because the errors below quote this form and not the connection string itself.
  const std::string masked = MaskConnString(dsn);
  Settings from_string;
  if (IsUrlForm(dsn)) {
    auto parsed = ParseUrl(dsn);
    if (!parsed) return CannotParse(masked, "failed to parse as URL", parsed.error());
    from_string = std::move(*parsed);
  } else if (!dsn.empty()) {
    auto parsed = ParseKeywordValue(dsn);
    if (!parsed) return CannotParse(masked, "failed to parse as DSN", parsed.error());
    from_string = std::move(*parsed);
  }

  const Settings defaults = DefaultSettings(env);
  const Settings environment = EnvironmentSettings(env);
  // With the default port 5432, PGPORT=6000 and port=7000 in the connection string, the result is
  // 7000.
  Settings settings = defaults;
  MergeInto(settings, environment);
  MergeInto(settings, from_string);
  // Stored before the service lookup, so that an error from that lookup can already be masked.
  seen = settings;

  if (settings.count("service")) {
    // The service name and its file come from the first merge, so either may be given by the
    // environment or the connection string.
    auto service = LookupService(Get(settings, "servicefile"), Get(settings, "service"));
    if (!service) return CannotParse(masked, "failed to read service", service.error());
    // The layers are rebuilt from the start because the service belongs between the environment
    // and the connection string. With PGPORT=6000 and port 6500 in the service, the result is
    // 6500, unless the string names a port. A service key inside the service's own settings is not
    // followed.
    settings = defaults;
    MergeInto(settings, environment);
    MergeInto(settings, *service);
    MergeInto(settings, from_string);
    seen = settings;
  }

  auto config = std::make_shared<ConnConfig>();
  ConnConfig& c = *config;

  auto min_read = ParseDecimal(Get(settings, "min_read_buffer_size"), 32, true);
  if (!min_read) return CannotParse(masked, "cannot parse min_read_buffer_size", min_read.error());
  // Must come before the clamp below, which would quietly turn -1 into 5. Of the accepted values,
  // 0 selects the default, 3 becomes 5 and 8192 stays.
  if (*min_read < 0) {
    return CannotParse(masked, "cannot parse min_read_buffer_size", Error("negative size"));
  }
  // Below five bytes not even a message header fits; such a buffer is only a starting size.
  c.min_read_buffer_size = *min_read == 0 ? static_cast<int32_t>(wire::kDefaultReceiveBuffer)
                                          : std::max<int32_t>(5, static_cast<int32_t>(*min_read));

  auto cp = ParseDecimal(Get(settings, "cp_buffer_size"), 32, true);
  if (!cp) return CannotParse(masked, "cannot parse cp_buffer_size", cp.error());
  c.cp_buffer_size = *cp == 0 ? 65535 : static_cast<int32_t>(*cp);

  // There is no built-in default, so an absent key leaves 0, meaning no limit. A key that is
  // present but empty is a syntax error.
  if (auto it = settings.find("connect_timeout"); it != settings.end()) {
    auto timeout = ParseDecimal(it->second, 64, true);
    if (!timeout) return CannotParse(masked, "invalid connect_timeout", timeout.error());
    if (*timeout < 0)
      return CannotParse(masked, "invalid connect_timeout", Error("negative timeout"));
    c.connect_timeout = *timeout;
  }

  if (auto it = settings.find("loggerLevel"); it != settings.end()) {
    auto level = LevelByName(it->second);
    if (!level) return Error("invalid log level");
    c.log = DriverLogAt(*level);
  }

  c.hosts = SplitCommas(Get(settings, "host"));
  std::vector<std::string> ports = SplitCommas(Get(settings, "port"));
  for (size_t i = 0; i < c.hosts.size(); ++i) {
    const std::string& host = c.hosts[i];
    // A host without a port of its own takes the first one: hosts a,b,c with ports 5432,6432 give
    // c port 5432. Surplus ports are ignored without being parsed.
    const std::string& port_text = i < ports.size() ? ports[i] : ports[0];
    auto port = ParseDecimal(port_text, 16, false);
    if (!port) return CannotParse(masked, "invalid port", port.error());
    // The 16-bit parse already limits the port to 65535 but lets 0 through.
    if (*port == 0) return CannotParse(masked, "invalid port", Error("outside range"));
    c.ports.push_back(static_cast<uint16_t>(*port));
    // A host that starts with a slash is a Unix socket directory: it gets a single attempt without
    // TLS, and the TLS settings are not examined for it.
    if (!host.empty() && host.front() == '/') {
      c.attempts.push_back(Attempt{host, c.ports.back(), nullptr});
      continue;
    }
    auto variants = ConfigureTls(settings, host, env.user);
    if (!variants) return CannotParse(masked, "failed to configure TLS", variants.error());
    // One host may give several attempts that differ only in TLS. They stay together and in order
    // ahead of the next host, so an index into attempts is not an index into hosts or ports.
    for (auto& tls : *variants) c.attempts.push_back(Attempt{host, c.ports.back(), tls});
  }

  c.target_session_attrs = Get(settings, "target_session_attrs");
  static const std::set<std::string> kAttrs{"any",     "prefer-standby", "primary",
                                            "standby", "read-only",      "read-write"};
  if (!kAttrs.count(c.target_session_attrs)) {
    return Error("cannot parse `" + masked +
                 "`: unknown target_session_attrs value: " + c.target_session_attrs);
  }

  if (auto it = settings.find("channel_binding"); it != settings.end()) {
    auto binding = ChannelBindingByName(it->second);
    if (!binding) {
      return Error("cannot parse `" + masked + "`: invalid channel_binding value: " + it->second);
    }
    c.channel_binding = *binding;
  }

  c.user = Get(settings, "user");
  c.database = Get(settings, "database");
  c.password = Get(settings, "password");
  if (c.password.empty()) {
    if (auto it = settings.find("passfile"); it != settings.end()) {
      // A password file that gives no entries is not an error; the password just stays empty.
      if (auto entries = ReadPassFile(it->second)) {
        // Only the first host and port are looked up, and the password found serves all attempts.
        std::string host = c.hosts.front();
        // Password file entries for socket connections are kept under localhost, not under the
        // directory.
        if (!host.empty() && host.front() == '/') host = "localhost";
        if (auto pw =
                FindPassword(*entries, host, std::to_string(c.ports.front()), c.database, c.user)) {
          c.password = *pw;
        }
      }
    }
  }

  // Runs over the final merge, so a keyword from the environment or the service counts as well:
  // PGAPPNAME ends up here as application_name. It must come before settings is moved into the
  // config.
  for (const auto& [key, value] : settings) {
    if (!InterpretedKeywords().count(key)) c.runtime_params.emplace_back(key, value);
  }
  c.settings = std::move(settings);
  return std::shared_ptr<const ConnConfig>(std::move(config));
}

}  // namespace

Result<std::shared_ptr<const ConnConfig>> ParseConfigIn(std::string_view dsn,
                                                        const Environment& env) {
  // Owned here and filled by reference, because a failing Resolve returns only its error and the
  // settings merged up to then would be lost.
  Settings seen;
  auto config = Resolve(dsn, env, seen);
  if (!config) return MaskValues(config.error(), seen);
  return config;
}

Result<std::shared_ptr<const ConnConfig>> ParseConfig(std::string_view dsn) {
  // The surroundings are read afresh on each call, so a changed variable affects the next config
  // but not those already built.
  return ParseConfigIn(dsn, Environment::FromProcess());
}

}  // namespace velmora
