// Certificates and keys made with openssl for TLS tests: other CAs, client certificates and
// keys in the legacy encrypted PEM form.
#pragma once

#include <string>

namespace rig {

// A self-signed CA: <dir>/<name>.crt and <dir>/<name>.key.
bool MakeCa(const std::string& dir, const std::string& name);

// A client certificate with common name `cn`, signed by the given CA:
// <dir>/<name>.crt and an unencrypted <dir>/<name>.key (mode 0600).
bool MakeClientCert(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
                    const std::string& dir, const std::string& name);

// A certificate with common name `cn` and the subject alternative names `san` (openssl's form,
// e.g. "IP:127.0.0.1,DNS:localhost"), signed by the given CA: <dir>/<name>.crt and an
// unencrypted <dir>/<name>.key (mode 0600).
bool MakeCertWithSan(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
                     const std::string& san, const std::string& dir, const std::string& name);

// Writes `key` encrypted with `password` in the legacy PEM form (Proc-Type and DEK-Info headers).
bool EncryptKeyLegacy(const std::string& key, const std::string& out, const std::string& password);

}  // namespace rig
