// TLS set-up of a connection attempt: verification kind, roots, client certificate and key.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "velmora/conn_string.h"
#include "velmora/os_user.h"

struct x509_st;
struct evp_pkey_st;

namespace velmora {

enum class TlsVerify {
  kNone,   // any certificate is accepted
  kChain,  // the chain must lead to the roots; the name is not compared
  kFull,   // chain and server name
};

struct TlsConfig {
  TlsVerify verify = TlsVerify::kNone;
  // Roots from sslrootcert; when empty the system's trusted roots apply.
  std::vector<std::shared_ptr<x509_st>> roots;
  // Presented when the server asks for a client certificate; null when none.
  std::shared_ptr<x509_st> client_cert;
  std::vector<std::shared_ptr<x509_st>> client_chain;
  std::shared_ptr<evp_pkey_st> client_key;
  std::string server_name;  // compared with the certificate for kFull
};

// The variants of a network host in attempt order; a null entry is a plain attempt.
using TlsVariants = std::vector<std::shared_ptr<const TlsConfig>>;

// Runs the TLS set-up for `host` from the settings, reading the files they name. Failures that
// this driver words itself begin with "pq: ".
base::Result<TlsVariants> ConfigureTls(const Settings& settings, const std::string& host,
                                       const std::optional<OsUser>& user);

// The key-file rule on permission bits and owner: true when the key may be used.
bool KeyModeAllowed(mode_t mode, uid_t owner);
// Examines the key file and applies the rule.
base::Status CheckKeyFilePermissions(const std::string& path);

inline constexpr const char* kKeyWorldAccess =
    "Private key has world access. Permissions should be u=rw,g=r (0640) if owned by root, "
    "or u=rw (0600), or less";

}  // namespace velmora
