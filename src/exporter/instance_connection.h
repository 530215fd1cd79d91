// One configured instance's connection parameters, and the two texts built from them.
#pragma once

#include <cstdint>
#include <string>

namespace exporter {

struct InstanceConnection {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  std::string SSLRootCert;
  std::string SSLCert;
  std::string SSLKey;
  std::string ChannelBinding;  // disable, prefer or require; the driver's default when empty
  std::string DSN;

  // DSN when set; otherwise the keyword=value form of the fields, each value read back by the
  // driver exactly as configured.
  std::string BuildDSN() const;
  // The `uri` label: the password is never shown.
  std::string BuildLable() const;
};

}  // namespace exporter
