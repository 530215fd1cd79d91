/*
 * Turns the YAML text of a web configuration into a WebConfig, or into one error that names the
 * key at fault. LoadWebConfig reads the file and passes its directory on, DecodeWebConfig hands
 * each top-level section to its own reader, and the readers walk their mappings with EachKey,
 * which stops at the first problem. Small helpers convert single values and translate names by
 * exact match. Checks that involve several TLS keys wait until the whole section is read, because
 * the keys may come in any order. A failed decode returns the error alone, so no half-filled
 * result reaches the caller.
 */
#include "exporter/web_config.h"

#include <functional>
#include <set>

#include "exporter/config_file.h"
#include "exporter/config_yaml.h"
#include "gotext/quote.h"

namespace exporter {
namespace {

using yaml::Node;

base::Error At(const std::string& key, std::string_view problem) {
  return base::Error(key + ": " + std::string(problem));
}

// A scalar as text; null is the empty text.
base::Result<std::string> Text(const std::string& key, const Node& v) {
  if (v.kind == Node::Kind::kNull) return std::string();
  if (v.kind != Node::Kind::kScalar) return At(key, "must be a text");
  return v.value;
}

// Null gives an empty list. One bad item refuses the whole list, so a caller never works on part
// of it.
base::Result<std::vector<std::string>> TextList(const std::string& key, const Node& v) {
  std::vector<std::string> out;
  if (v.kind == Node::Kind::kNull) return out;
  if (v.kind != Node::Kind::kSequence) return At(key, "must be a list of texts");
  for (const Node* item : v.children) {
    if (item->kind != Node::Kind::kScalar || item->value.empty()) {
      return At(key, "must be a list of non-empty texts");
    }
    out.push_back(item->value);
  }
  return out;
}

// Writes `out` only on success, so a refused value leaves the default in place. The YAML resolver
// decides which spellings count as booleans.
base::Status Bool(const std::string& key, const Node& v, bool& out) {
  const yaml::Resolved r = yaml::Resolve(v);
  if (r.type != yaml::ScalarType::kBool) return At(key, "must be true or false");
  out = r.b;
  return {};
}

// An empty name stays empty, which ReadTls relies on to see a file as not given. With base_dir
// "/etc/web", "a.crt" becomes "/etc/web/a.crt"; with "/" it becomes "/a.crt", without a doubled
// slash.
std::string FileName(const std::string& base_dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || base_dir.empty()) return name;
  return base_dir.back() == '/' ? base_dir + name : base_dir + "/" + name;
}

// Calls `read(name, value)` for each key of a mapping, refusing keys that are not texts and keys
// given twice. Null is an empty mapping.
base::Status EachKey(const std::string& prefix, const Node& map,
                     const std::function<base::Status(const std::string&, const Node&)>& read) {
  if (map.kind == Node::Kind::kNull) return {};
  if (map.kind != Node::Kind::kMapping) {
    return At(prefix.empty() ? std::string("the document") : prefix, "must be a mapping of keys");
  }
  std::set<std::string> seen;
  // Children alternate between key and value, so a pair is children[k] and children[k + 1]; the
  // bound keeps a key without a value from reading past the end.
  for (size_t k = 0; k + 1 < map.children.size(); k += 2) {
    const Node& key = *map.children[k];
    const std::string where = prefix.empty() ? key.value : prefix + "." + key.value;
    if (key.kind != Node::Kind::kScalar || key.value.empty()) {
      return At(prefix.empty() ? std::string("the document") : prefix, "keys must be texts");
    }
    // Without this a later value could silently replace the earlier one.
    if (!seen.insert(key.value).second) return At(where, "given twice");
    // The first refusal ends the walk. Values of earlier keys have already been stored by `read`,
    // so callers must drop their output on error.
    if (auto st = read(key.value, *map.children[k + 1]); !st.ok()) return st;
  }
  return {};
}

base::Error UnknownKey(const std::string& where) {
  return At(where, "unknown key");
}

std::optional<TlsVersion> VersionByName(std::string_view s) {
  if (s == "TLS10") return TlsVersion::kTls10;
  if (s == "TLS11") return TlsVersion::kTls11;
  if (s == "TLS12") return TlsVersion::kTls12;
  if (s == "TLS13") return TlsVersion::kTls13;
  return std::nullopt;
}

// The empty text, which Text also returns for null, selects the same mode as NoClientCert; other
// unknown names give none.
std::optional<ClientAuth> ClientAuthByName(std::string_view s) {
  if (s == "NoClientCert" || s.empty()) return ClientAuth::kNone;
  if (s == "RequestClientCert") return ClientAuth::kRequest;
  if (s == "RequireAnyClientCert") return ClientAuth::kRequireAny;
  if (s == "VerifyClientCertIfGiven") return ClientAuth::kVerifyIfGiven;
  if (s == "RequireAndVerifyClientCert") return ClientAuth::kRequireAndVerify;
  return std::nullopt;
}

std::optional<std::string> GroupByName(std::string_view s) {
  if (s == "CurveP256") return "P-256";
  if (s == "CurveP384") return "P-384";
  if (s == "CurveP521") return "P-521";
  if (s == "X25519") return "X25519";
  return std::nullopt;
}

// The two modes that check a certificate against the CA file; ReadTls uses this to tie
// client_auth_type to client_ca_file and client_allowed_sans.
bool Verifies(ClientAuth a) {
  return a == ClientAuth::kVerifyIfGiven || a == ClientAuth::kRequireAndVerify;
}

// Fills `tls` key by key, then checks the keys against each other. `tls` may be partly filled when
// an error comes back; DecodeWebConfig passes a local object and discards it then.
base::Status ReadTls(const Node& v, const std::string& base_dir, TlsServerConfig& tls) {
  const std::string p = "tls_server_config";
  auto st = EachKey(p, v, [&](const std::string& key, const Node& value) -> base::Status {
    const std::string where = p + "." + key;
    if (key == "cert_file" || key == "key_file" || key == "client_ca_file") {
      auto t = Text(where, value);
      if (!t.ok()) return t.error();
      std::string& out = key == "cert_file"  ? tls.CertFile
                         : key == "key_file" ? tls.KeyFile
                                             : tls.ClientCaFile;
      out = FileName(base_dir, *t);
      return {};
    }
    if (key == "client_auth_type") {
      auto t = Text(where, value);
      if (!t.ok()) return t.error();
      auto a = ClientAuthByName(*t);
      if (!a) {
        return At(where, "unknown type " + gotext::Quote(*t) +
                             " (NoClientCert, RequestClientCert, RequireAnyClientCert, "
                             "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
      }
      tls.ClientAuthType = *a;
      return {};
    }
    if (key == "client_allowed_sans") {
      auto l = TextList(where, value);
      if (!l.ok()) return l.error();
      tls.ClientAllowedSans = std::move(*l);
      return {};
    }
    if (key == "min_version" || key == "max_version") {
      auto t = Text(where, value);
      if (!t.ok()) return t.error();
      // Null arrives here as the empty text, which is no version name, so a key written without a
      // value is refused rather than left at its default.
      auto ver = VersionByName(*t);
      if (!ver) {
        return At(where,
                  "unknown TLS version " + gotext::Quote(*t) + " (TLS10, TLS11, TLS12 or TLS13)");
      }
      (key == "min_version" ? tls.MinVersion : tls.MaxVersion) = *ver;
      return {};
    }
    if (key == "cipher_suites") {
      auto l = TextList(where, value);
      if (!l.ok()) return l.error();
      tls.Ciphers12.clear();
      tls.Ciphers13.clear();
      for (const auto& name : *l) {
        // The mapped name decides the list: TLS_RSA_WITH_AES_128_CBC_SHA maps to AES128-SHA and
        // goes to Ciphers12, while TLS_AES_128_GCM_SHA256 maps to itself and goes to Ciphers13.
        // Testing the configured name would not work, since both begin with TLS_.
        auto mapped = OpenSslCipherName(name);
        if (!mapped) return At(where, "unknown or insecure cipher suite " + gotext::Quote(name));
        // OpenSSL takes the TLS 1.3 suites by their standard names, in a list of their own.
        (mapped->rfind("TLS_", 0) == 0 ? tls.Ciphers13 : tls.Ciphers12).push_back(*mapped);
      }
      return {};
    }
    if (key == "curve_preferences") {
      auto l = TextList(where, value);
      if (!l.ok()) return l.error();
      tls.Groups.clear();
      for (const auto& name : *l) {
        auto g = GroupByName(name);
        if (!g) {
          return At(where, "unknown curve " + gotext::Quote(name) +
                               " (CurveP256, CurveP384, CurveP521 or X25519)");
        }
        tls.Groups.push_back(*g);
      }
      return {};
    }
    if (key == "prefer_server_cipher_suites")
      return Bool(where, value, tls.PreferServerCipherSuites);
    return UnknownKey(where);
  });
  if (!st.ok()) return st;
  // Half a configuration would serve something other than what was asked for: refuse it.
  if (tls.CertFile.empty() && tls.KeyFile.empty()) {
    return At(p, "cert_file and key_file are needed to serve TLS");
  }
  if (tls.CertFile.empty()) return At(p + ".key_file", "given without cert_file");
  if (tls.KeyFile.empty()) return At(p + ".cert_file", "given without key_file");
  // The comparison relies on TlsVersion listing the versions from oldest to newest. Defaults take
  // part: max_version TLS11 alone leaves the minimum at TLS12, and 2 > 1 is refused. Equal
  // versions pass and pin a single one.
  if (tls.MinVersion > tls.MaxVersion) {
    return At(p + ".min_version", "above max_version");
  }
  // Without a CA file there is nothing to verify against. The next two checks cover the reverse: a
  // CA file or a list of names that the chosen mode would not use.
  if (Verifies(tls.ClientAuthType) && tls.ClientCaFile.empty()) {
    return At(p + ".client_auth_type", "verifying client certificates needs client_ca_file");
  }
  if (!Verifies(tls.ClientAuthType) && !tls.ClientCaFile.empty()) {
    return At(p + ".client_ca_file",
              "given but client_auth_type does not verify client certificates "
              "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  if (!Verifies(tls.ClientAuthType) && !tls.ClientAllowedSans.empty()) {
    return At(p + ".client_allowed_sans",
              "given but client_auth_type does not verify client certificates "
              "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  return {};
}

// A field name as HTTP allows it (a token).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Refuses control bytes, among them CR and LF, which would end the header line early and start
// another. Tab is allowed, and so are bytes from 0x80 up; an empty value passes.
bool IsFieldValue(std::string_view s) {
  for (const unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Headers the server writes itself: a configured value would break the reply's framing or
// contradict what the reply holds.
bool ServerOwned(std::string_view name) {
  // Entries must be lower case, because the name is lowered before the exact comparison:
  // "Content-Length" is caught as "content-length".
  static const char* const kOwned[] = {"connection",
                                       "content-length",
                                       "content-type",
                                       "content-encoding",
                                       "transfer-encoding",
                                       "keep-alive",
                                       "upgrade",
                                       "trailer",
                                       "te",
                                       "date",
                                       "www-authenticate",
                                       "location"};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* o : kOwned) {
    if (lower == o) return true;
  }
  return false;
}

// The header names get a nested walk of their own, so the inner EachKey refuses a name repeated in
// the same spelling. Headers already stored stay in `out` when a later one fails.
base::Status ReadHttp(const Node& v, WebConfig& out) {
  const std::string p = "http_server_config";
  return EachKey(p, v, [&](const std::string& key, const Node& value) -> base::Status {
    const std::string where = p + "." + key;
    if (key == "http2") return Bool(where, value, out.Http2);
    if (key == "headers") {
      return EachKey(where, value, [&](const std::string& name, const Node& hv) -> base::Status {
        const std::string at = where + "." + name;
        if (!IsToken(name)) return At(at, "not a header name");
        if (ServerOwned(name)) return At(at, "set by the server itself");
        if (hv.kind != Node::Kind::kScalar) return At(at, "must be a text");
        if (!IsFieldValue(hv.value)) return At(at, "holds control characters");
        out.Headers[name] = hv.value;
        return {};
      });
    }
    return UnknownKey(where);
  });
}

base::Status ReadUsers(const Node& v, WebConfig& out) {
  const std::string p = "basic_auth_users";
  return EachKey(p, v, [&](const std::string& user, const Node& value) -> base::Status {
    const std::string at = p + "." + user;
    // Basic credentials end the user name at the first colon: such a user could never log in.
    if (user.find(':') != std::string::npos) return At(at, "a user name cannot hold \":\"");
    if (value.kind != Node::Kind::kScalar || !IsBcryptHash(value.value)) {
      // The value is never repeated: it may well be the password itself.
      return At(at,
                "not a bcrypt hash ($2a$, $2b$ or $2y$); store a hash made for the password, "
                "for example with htpasswd -nB, never the password itself");
    }
    out.BasicAuthUsers[user] = value.value;
    return {};
  });
}

struct CipherName {
  const char* format;
  const char* openssl;
};

// The suites of the format with their OpenSSL names. RC4 and 3DES are left out: OpenSSL 3 no
// longer offers them.
constexpr CipherName kCiphers[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
};

}  // namespace

// Scans the table for an exact match. Two format names may share one OpenSSL name, as the ChaCha20
// suites do with and without the _SHA256 ending. TLS 1.3 entries map to themselves, and ReadTls
// depends on that TLS_ prefix to sort them.
std::optional<std::string> OpenSslCipherName(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (name == c.format) return std::string(c.openssl);
  }
  return std::nullopt;
}

// Checks the shape only and computes nothing, so it cannot tell whether a hash belongs to some
// password.
bool IsBcryptHash(std::string_view s) {
  static constexpr std::string_view kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The length test comes first, so the fixed indexes after it stay in range. In "$2b$12$" plus 53
  // characters, the dollar signs sit at 0, 3 and 6, and 7 + 53 = 60.
  if (s.size() != 60 || s[0] != '$' || s[1] != '2' || s[3] != '$' || s[6] != '$') return false;
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(s[4])) ||
      !std::isdigit(static_cast<unsigned char>(s[5]))) {
    return false;
  }
  // The digits '1' and '2' give 1 * 10 + 2 = 12, inside the range; "03" gives 3 and "32" gives 32,
  // and both are refused.
  const int cost = (s[4] - '0') * 10 + (s[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (const char c : s.substr(7)) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

base::Result<WebConfig> DecodeWebConfig(std::string_view yaml_text, const std::string& base_dir) {
  auto doc = yaml::Parse(yaml_text);
  if (!doc.ok()) return doc.error();
  WebConfig out;
  // Text without a document gives the default WebConfig: plain HTTP, no extra headers, no users.
  if (!doc->present()) return out;
  auto st = EachKey("", *doc->root(), [&](const std::string& key, const Node& v) -> base::Status {
    if (key == "tls_server_config") {
      // A null section means TLS was not asked for. Passed on to ReadTls it would fail for lack of
      // cert_file and key_file.
      if (v.kind == Node::Kind::kNull) return {};
      TlsServerConfig tls;
      if (auto s = ReadTls(v, base_dir, tls); !s.ok()) return s;
      // Set only after every check has passed, so a present Tls names both a certificate and a key
      // file and has a consistent version range.
      out.Tls = std::move(tls);
      return {};
    }
    if (key == "http_server_config") return ReadHttp(v, out);
    if (key == "basic_auth_users") return ReadUsers(v, out);
    return UnknownKey(key);
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<WebConfig> LoadWebConfig(const std::string& path, std::string_view key) {
  const std::string where = std::string(key) + " " + gotext::Quote(path);
  auto text = ReadWhole(path);
  if (!text.ok()) return base::Error(where + ": " + text.error().message);
  // "/etc/web/web.yml" gives "/etc/web"; "/web.yml" keeps the one slash and gives "/"; a bare
  // "web.yml" gives the empty text, and FileName then leaves relative names as they are.
  const auto slash = path.rfind('/');
  // Files named in it are found beside it.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  auto config = DecodeWebConfig(*text, dir);
  if (!config.ok()) return base::Error(where + ": " + config.error().message);
  return config;
}

}  // namespace exporter
