// The resolved settings of one connection and its attempt list, built from a connection string,
// the defaults, the environment and the service and password files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "velmora/channel_binding.h"
#include "velmora/conn.h"
#include "velmora/conn_string.h"
#include "velmora/driver_log.h"
#include "velmora/os_user.h"
#include "velmora/tls.h"
#include "velmora/wire.h"

namespace velmora {

// What the driver reads from its surroundings; tests build one by hand.
struct Environment {
  std::map<std::string, std::string> vars;  // PGHOST and the others; empty values do not count
  std::optional<OsUser> user;
  std::vector<std::string> socket_dirs{"/var/run/postgresql", "/private/tmp", "/tmp"};

  // The process environment, the current user and the usual socket directories.
  static Environment FromProcess();
};

// One connection attempt: a host (or, after resolving, one address) with its port and TLS.
struct Attempt {
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<const TlsConfig> tls;  // null for a plain attempt

  bool unix_socket() const { return !host.empty() && host.front() == '/'; }
};

struct ConnConfig {
  Settings settings;  // the merged keyword map
  std::vector<std::string> hosts;
  std::vector<uint16_t> ports;  // one per host
  std::string user;
  std::string password;
  std::string database;
  std::vector<std::pair<std::string, std::string>> runtime_params;  // keywords not interpreted
  int64_t connect_timeout = 0;                                      // seconds; 0 is no limit
  int32_t min_read_buffer_size = static_cast<int32_t>(wire::kDefaultReceiveBuffer);
  int32_t cp_buffer_size = 65535;
  std::string target_session_attrs = "any";
  ChannelBinding channel_binding = ChannelBinding::kPrefer;
  const DriverLog* log = nullptr;  // null when the driver log is off
  std::vector<Attempt> attempts;

  LoginParams MakeLoginParams() const;
};

// The built-in defaults for `env`.
Settings DefaultSettings(const Environment& env);
// The settings that the environment variables give.
Settings EnvironmentSettings(const Environment& env);

// ParseConfig with an explicit environment.
base::Result<std::shared_ptr<const ConnConfig>> ParseConfigIn(std::string_view dsn,
                                                              const Environment& env);

// A process-lifetime log at `level` (null for none), so connections never outlive their log.
const DriverLog* DriverLogAt(LogLevel level);

}  // namespace velmora
