// The web-configuration file: every key of the format read, names mapped to OpenSSL's, and each
// refusal naming the key (and, when read from a file, the file).
#include "exporter/web_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rig/process.h"

namespace exporter {
namespace {

// 60 characters in bcrypt's form; the decoder checks the form, not the password.
const std::string kHash = "$2y$10$" + std::string(22, 'a') + std::string(31, 'B');

// One document sets all the keys together, mostly to values other than their defaults, so that a
// key read but not stored would show. The second argument is the directory against which relative
// file names are resolved.
TEST(WebConfigTest, EveryKeyOfTheFormatIsRead) {
  auto c = DecodeWebConfig(
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: /abs/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca.crt\n"
      "  client_allowed_sans: [scraper.example, 10.0.0.1]\n"
      "  min_version: TLS13\n"
      "  max_version: TLS13\n"
      "  cipher_suites:\n"
      "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
      "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
      "    - TLS_AES_256_GCM_SHA384\n"
      "  curve_preferences: [X25519, CurveP384]\n"
      "  prefer_server_cipher_suites: false\n"
      "http_server_config:\n"
      "  http2: true\n"
      "  headers:\n"
      "    Strict-Transport-Security: max-age=31536000\n"
      "    X-Frame-Options: deny\n"
      "basic_auth_users:\n"
      "  prometheus: " +
          kHash + "\n",
      "/etc/web");
  ASSERT_TRUE(c.ok()) << c.error().message;
  // Tls is empty when the file has no TLS section, so it is checked before it is dereferenced.
  ASSERT_TRUE(c->Tls);
  const TlsServerConfig& t = *c->Tls;
  // server.crt is joined to /etc/web, while the absolute key path stays as written. The CA file
  // follows the same rule.
  EXPECT_EQ(t.CertFile, "/etc/web/server.crt");
  EXPECT_EQ(t.KeyFile, "/abs/server.key");
  EXPECT_EQ(t.ClientCaFile, "/etc/web/ca.crt");
  EXPECT_EQ(t.ClientAuthType, ClientAuth::kRequireAndVerify);
  EXPECT_EQ(t.ClientAllowedSans, (std::vector<std::string>{"scraper.example", "10.0.0.1"}));
  EXPECT_EQ(t.MinVersion, TlsVersion::kTls13);
  EXPECT_EQ(t.MaxVersion, TlsVersion::kTls13);
  // The one cipher_suites list is split by protocol, because OpenSSL configures TLS 1.2 ciphers
  // and TLS 1.3 suites separately. Of the three names given, the two ECDHE ones land here under
  // their OpenSSL names, in the order of the file; TLS_AES_256_GCM_SHA384 goes to Ciphers13 with
  // its name unchanged.
  EXPECT_EQ(t.Ciphers12, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256",
                                                   "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  EXPECT_EQ(t.Ciphers13, (std::vector<std::string>{"TLS_AES_256_GCM_SHA384"}));
  // X25519 has the same name on both sides; CurveP384 becomes P-384.
  EXPECT_EQ(t.Groups, (std::vector<std::string>{"X25519", "P-384"}));
  EXPECT_FALSE(t.PreferServerCipherSuites);
  EXPECT_TRUE(c->Http2);
  EXPECT_EQ(c->Headers,
            (std::map<std::string, std::string>{{"Strict-Transport-Security", "max-age=31536000"},
                                                {"X-Frame-Options", "deny"}}));
  // The hash is kept exactly as written.
  EXPECT_EQ(c->BasicAuthUsers, (std::map<std::string, std::string>{{"prometheus", kHash}}));
}

TEST(WebConfigTest, DefaultsAndEmptyFiles) {
  // In the third text both sections are present but null, which counts the same as leaving them
  // out.
  for (const char* text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users:\n"}) {
    auto c = DecodeWebConfig(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().message;
    // An empty Tls is what tells a file without TLS settings from one with them.
    EXPECT_FALSE(c->Tls) << text;
    EXPECT_TRUE(c->BasicAuthUsers.empty()) << text;
    EXPECT_TRUE(c->Headers.empty()) << text;
  }
  // The certificate and key pair is the least a TLS section needs; everything checked below is
  // filled in by the decoder.
  auto c = DecodeWebConfig("tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->Tls->MinVersion, TlsVersion::kTls12);
  EXPECT_EQ(c->Tls->MaxVersion, TlsVersion::kTls13);
  EXPECT_EQ(c->Tls->ClientAuthType, ClientAuth::kNone);
  EXPECT_TRUE(c->Tls->PreferServerCipherSuites);
  EXPECT_EQ(c->Tls->CertFile, "a.crt") << "no base directory: the name as given";
  EXPECT_FALSE(c->Http2);
}

// Several rows pin down strictness that is easy to loosen by accident. Version names are matched
// by case, so tls12 is refused; suites must use the TLS_ names, not OpenSSL's; a lower-case
// "connection" header is still recognised as the server's own. RequireAnyClientCert asks for a
// certificate without verifying it, so allowed SANs are refused with it. Unknown and repeated keys
// are errors, not ignored.
TEST(WebConfigTest, RefusalsNameTheKey) {
  // A valid section to which rows append one or more indented lines. The refusal then comes from
  // the added lines and not from a missing certificate or key.
  const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
  struct Case {
    std::string yaml;
    // A part of the expected message; most rows include the full dotted key.
    std::string want;
  } cases[] = {
      {"tls_server_config: [1]\n", "tls_server_config: must be a mapping"},
      {"- a\n", "the document: must be a mapping"},
      {"tls_server_config:\n  cert_file: a.crt\n",
       "tls_server_config.cert_file: given without key_file"},
      {"tls_server_config:\n  key_file: a.key\n",
       "tls_server_config.key_file: given without cert_file"},
      {"tls_server_config:\n  min_version: TLS13\n",
       "tls_server_config: cert_file and key_file are needed"},
      {tls + "  certfile: x\n", "tls_server_config.certfile: unknown key"},
      {tls + "  cert_file: b.crt\n", "tls_server_config.cert_file: given twice"},
      {"tls_server_config:\n  key_file: a.key\n  cert_file: [a]\n",
       "tls_server_config.cert_file: must be a text"},
      {tls + "  min_version: TLS14\n",
       "tls_server_config.min_version: unknown TLS version \"TLS14\""},
      {tls + "  max_version: tls12\n", "tls_server_config.max_version: unknown TLS version"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config.min_version: above max_version"},
      {tls + "  client_auth_type: Always\n",
       "tls_server_config.client_auth_type: unknown type \"Always\""},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "verifying client certificates needs client_ca_file"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n", "needs client_ca_file"},
      {tls + "  client_ca_file: ca.crt\n",
       "tls_server_config.client_ca_file: given but client_auth_type does not verify"},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [x]\n",
       "tls_server_config.client_allowed_sans: given but"},
      {tls + "  client_allowed_sans: x\n", "tls_server_config.client_allowed_sans: must be a list"},
      {tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "tls_server_config.cipher_suites: unknown or insecure cipher suite "
       "\"TLS_RSA_WITH_RC4_128_SHA\""},
      {tls + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
       "cipher_suites: unknown or insecure"},
      {tls + "  curve_preferences: [P256]\n",
       "tls_server_config.curve_preferences: unknown curve \"P256\""},
      {tls + "  prefer_server_cipher_suites: maybe\n",
       "tls_server_config.prefer_server_cipher_suites: must be true or false"},
      {"http_server_config:\n  http2: sometimes\n",
       "http_server_config.http2: must be true or false"},
      {"http_server_config:\n  http3: true\n", "http_server_config.http3: unknown key"},
      {"http_server_config:\n  headers: [a]\n", "http_server_config.headers: must be a mapping"},
      {"http_server_config:\n  headers:\n    Content-Length: \"5\"\n",
       "http_server_config.headers.Content-Length: set by the server itself"},
      {"http_server_config:\n  headers:\n    connection: close\n",
       "headers.connection: set by the server itself"},
      {"http_server_config:\n  headers:\n    \"Bad Name\": x\n",
       "headers.Bad Name: not a header name"},
      {"http_server_config:\n  headers:\n    X-A: \"a\\r\\nSet-Cookie: b\"\n",
       "headers.X-A: holds control characters"},
      {"http_server_config:\n  headers:\n    X-A: [a]\n", "headers.X-A: must be a text"},
      {"basic_auth_users: alice\n", "basic_auth_users: must be a mapping"},
      {"basic_auth_users:\n  alice: s3cret-password\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: " + kHash.substr(0, 59) + "\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $2x$10$" + kHash.substr(7) + "\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $1$abc$defghijklmnop\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice:\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  \"a:b\": " + kHash + "\n",
       "basic_auth_users.a:b: a user name cannot hold"},
      {"basic_auth_user:\n  alice: " + kHash + "\n", "basic_auth_user: unknown key"},
      {"tls_server_config: {cert_file: a\n", "yaml: "},
  };
  // The hash rows change one property at a time. The first 59 characters of kHash are one short of
  // the 60 required. For "$2x$10$", substr(7) removes the 7-character prefix and leaves 53, so the
  // length is again 60 and only the variant letter is wrong.
  for (const auto& c : cases) {
    auto r = DecodeWebConfig(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    // The message is searched, not compared, so the parser's own wording after "yaml: " is left
    // open.
    EXPECT_NE(r.error().message.find(c.want), std::string::npos)
        << c.yaml << " gave: " << r.error().message;
  }
}

// Other refusals quote the bad value, but here it may be a real password typed where the hash
// belongs, and the message may end up in a log. Only the key may be named.
TEST(WebConfigTest, APasswordInPlaceOfAHashIsNeverRepeated) {
  auto r = DecodeWebConfig("basic_auth_users:\n  alice: correct-horse-battery\n");
  ASSERT_FALSE(r.ok());
  // Searching for just the beginning also catches a message that repeats a shortened value.
  EXPECT_EQ(r.error().message.find("correct-horse"), std::string::npos) << r.error().message;
}

TEST(WebConfigTest, BcryptForms) {
  EXPECT_TRUE(IsBcryptHash(kHash));
  // substr(7) cuts off "$2y$10$", so each new prefix of 7 characters is followed by the same 53
  // and the length stays 60. The costs 04 and 31 are the two ends of the accepted range.
  EXPECT_TRUE(IsBcryptHash("$2a$04$" + kHash.substr(7)));
  EXPECT_TRUE(IsBcryptHash("$2b$31$" + kHash.substr(7)));
  EXPECT_FALSE(IsBcryptHash("$2b$03$" + kHash.substr(7))) << "cost below 4";
  EXPECT_FALSE(IsBcryptHash("$2b$32$" + kHash.substr(7))) << "cost above 31";
  // The cost must be two decimal digits.
  EXPECT_FALSE(IsBcryptHash("$2b$1a$" + kHash.substr(7)));
  // substr(8) leaves 52 characters, and the "!" brings the total back to 60. The length is right,
  // so it is the character outside bcrypt's alphabet that is refused.
  EXPECT_FALSE(IsBcryptHash("$2b$10$" + kHash.substr(8) + "!"));
  // 61 characters: a valid hash with something after it is refused too.
  EXPECT_FALSE(IsBcryptHash(kHash + "a"));
}

// LoadWebConfig puts the key name passed by its caller and the file's path in front of every
// error, whether it arises on opening, reading, parsing or decoding. The four rows take one of
// each.
TEST(WebConfigTest, FileErrorsNameTheKeyAndTheFile) {
  rig::TempDir dir;
  // File only builds a path inside the directory, whereas Write, used in the table, also creates
  // the file.
  const std::string missing = dir.File("missing.yml");
  ::mkdir(dir.File("a_dir").c_str(), 0700);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "web.config_file \"" + missing + "\": open " + missing + ": "},
      {dir.File("a_dir"), "web.config_file \"" + dir.File("a_dir") + "\": read "},
      {dir.Write("bad.yml", "a: [\n"), "web.config_file \"" + dir.File("bad.yml") + "\": yaml: "},
      {dir.Write("unknown.yml", "tls_config: {}\n"),
       "web.config_file \"" + dir.File("unknown.yml") + "\": tls_config: unknown key"},
  };
  for (const auto& c : cases) {
    auto r = LoadWebConfig(c.path, "web.config_file");
    ASSERT_FALSE(r.ok()) << c.path;
    // rfind with position 0 can match only at the start, so this is a prefix test: the key and
    // file must come first. The system's error text after it is not compared.
    EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
  }
  // Files named in it are found beside it.
  auto ok = LoadWebConfig(
      dir.Write("web.yml", "tls_server_config:\n  cert_file: s.crt\n  key_file: /k/s.key\n"),
      "web.config_file");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  // The base directory is taken from the path of web.yml itself, so s.crt is found in the same
  // place.
  EXPECT_EQ(ok->Tls->CertFile, dir.File("s.crt"));
  EXPECT_EQ(ok->Tls->KeyFile, "/k/s.key");
}

TEST(WebConfigTest, CipherNames) {
  // TLS_ and WITH_ are dropped, AES_256 is joined to AES256, and hyphens replace the remaining
  // underscores.
  EXPECT_EQ(OpenSslCipherName("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"),
            "ECDHE-ECDSA-AES256-GCM-SHA384");
  // OpenSSL's name leaves out both the RSA key exchange and the CBC mode.
  EXPECT_EQ(OpenSslCipherName("TLS_RSA_WITH_AES_128_CBC_SHA"), "AES128-SHA");
  // The short form without _SHA256 is accepted as well and maps to the OpenSSL name of the long
  // form.
  EXPECT_EQ(OpenSslCipherName("TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"),
            "ECDHE-RSA-CHACHA20-POLY1305");
  // A name without a mapping gives an empty result, which the decoder can turn into its "unknown
  // or insecure" refusal.
  EXPECT_FALSE(OpenSslCipherName("TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"));
  EXPECT_FALSE(OpenSslCipherName(""));
}

}  // namespace
}  // namespace exporter
