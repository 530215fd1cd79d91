#include "exporter/instance_connection.h"

#include <fmt/format.h>

#include <string_view>

#include "gotext/quote.h"

namespace exporter {

std::string InstanceConnection::BuildDSN() const {
  if (!DSN.empty()) return DSN;
  // Values are quoted where the driver would otherwise cut or unescape them, so that a password
  // with a blank or a quote reaches the server as written.
  std::string out;
  auto put = [&out](std::string_view key, std::string_view value) {
    out.append(key);
    out.push_back('=');
    gotext::AppendConnValue(out, value);
    out.push_back(' ');
  };
  put("host", Host);
  if (Port > 0) out += fmt::format("port={} ", Port);
  auto add = [&put](std::string_view key, const std::string& value) {
    if (!value.empty()) put(key, value);
  };
  add("user", User);
  add("password", Password);
  add("dbname", DBName);
  add("sslmode", SSLMode);
  add("sslrootcert", SSLRootCert);
  add("sslcert", SSLCert);
  add("sslkey", SSLKey);
  add("channel_binding", ChannelBinding);
  out.pop_back();  // the blank after the last value
  return out;
}

std::string InstanceConnection::BuildLable() const {
  return fmt::format("{}:******//{}:{}/{}", User, Host, Port, DBName);
}

}  // namespace exporter
