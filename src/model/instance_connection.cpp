#include "model/instance_connection.h"

#include <fmt/format.h>

namespace model {

std::string InstanceConnection::BuildDSN() const {
  if (!DSN.empty()) return DSN;
  // Values go in as they stand: a value with a blank or a quote has to be given through DSN.
  std::string out = fmt::format("host={} ", Host);
  if (Port > 0) out += fmt::format("port={} ", Port);
  auto add = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out += fmt::format("{}={} ", key, value);
  };
  add("user", User);
  add("password", Password);
  add("dbname", DBName);
  add("sslmode", SSLMode);
  add("sslrootcert", SSLRootCert);
  add("sslcert", SSLCert);
  add("sslkey", SSLKey);
  size_t begin = out.find_first_not_of(" \t\n\r\v\f");
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of(" \t\n\r\v\f");
  return out.substr(begin, end - begin + 1);
}

std::string InstanceConnection::BuildLable() const {
  return fmt::format("{}:******//{}:{}/{}", User, Host, Port, DBName);
}

}  // namespace model
