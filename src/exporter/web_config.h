// The web-configuration file shared by Prometheus exporters: TLS for the HTTP front
// (tls_server_config), response headers (http_server_config) and basic authentication
// (basic_auth_users). Decoding only: names are checked and mapped to OpenSSL's here, files named
// in it are read by the server when it builds its TLS context.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace exporter {

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

// Who must show a certificate, and whether it is checked against client_ca_file.
enum class ClientAuth {
  kNone,              // NoClientCert
  kRequest,           // RequestClientCert: asked for, neither required nor checked
  kRequireAny,        // RequireAnyClientCert: required, not checked
  kVerifyIfGiven,     // VerifyClientCertIfGiven
  kRequireAndVerify,  // RequireAndVerifyClientCert
};

struct TlsServerConfig {
  std::string CertFile;
  std::string KeyFile;
  ClientAuth ClientAuthType = ClientAuth::kNone;
  std::string ClientCaFile;
  // A verified client certificate must carry one of these among its subject alternative names.
  std::vector<std::string> ClientAllowedSans;
  TlsVersion MinVersion = TlsVersion::kTls12;
  TlsVersion MaxVersion = TlsVersion::kTls13;
  // OpenSSL's names: TLS 1.2 suites for the cipher list, TLS 1.3 suites apart. Empty: OpenSSL's
  // defaults, which hold only modern suites.
  std::vector<std::string> Ciphers12;
  std::vector<std::string> Ciphers13;
  // OpenSSL's group names ("P-256", "X25519"); empty: OpenSSL's defaults.
  std::vector<std::string> Groups;
  bool PreferServerCipherSuites = true;
};

struct WebConfig {
  std::optional<TlsServerConfig> Tls;  // absent: plain HTTP
  std::map<std::string, std::string> Headers;
  bool Http2 = false;  // asked for explicitly; only HTTP/1.1 is offered
  // User name to bcrypt hash; empty: no authentication.
  std::map<std::string, std::string> BasicAuthUsers;
};

// Decodes the text of a web-configuration file. Errors name the offending key
// ("tls_server_config.min_version: ..."); no error text holds a password hash. Relative file
// names are taken against `base_dir` when it is not empty.
base::Result<WebConfig> DecodeWebConfig(std::string_view yaml_text,
                                        const std::string& base_dir = "");

// Reads and decodes the file named by `key` (for errors: "web.config_file"). Every error names the
// key and the file.
base::Result<WebConfig> LoadWebConfig(const std::string& path, std::string_view key);

// True for a bcrypt hash as crypt(3) writes it: "$2a$", "$2b$" or "$2y$", a two-digit cost of 4
// to 31, "$" and 53 characters of bcrypt's base-64 alphabet.
bool IsBcryptHash(std::string_view s);

// OpenSSL's name for a cipher suite named as in the web-configuration format
// (TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 -> ECDHE-RSA-AES128-GCM-SHA256); none when unknown.
std::optional<std::string> OpenSslCipherName(std::string_view name);

}  // namespace exporter
