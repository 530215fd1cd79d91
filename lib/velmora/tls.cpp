/*
 * Turns the connection settings into the TLS configurations to attempt for a host, with roots,
 * client certificate and key loaded. ConfigureTls picks the attempts and the verification kind
 * from `sslmode`, then fills in the one TlsConfig they share, from files or, with `sslinline`,
 * from PEM text in the settings themselves. PEM is split into blocks by NextPemBlock and the
 * decoded bytes go to OpenSSL; a key in the legacy encrypted form is instead handed over as text,
 * because its headers are needed to decrypt it. Helpers that give up on an OpenSSL call empty the
 * error queue, so that old entries do not show up in a later message.
 */
#include "velmora/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "gotext/trim.h"
#include "velmora/errors.h"
#include "velmora/file_lines.h"

namespace velmora {
namespace {

using base::Error;
using base::Result;
using base::Status;

// One PEM block: its type, its headers and its decoded bytes, with where it lies in the text.
struct PemBlock {
  // The text between "-----BEGIN " and the closing dashes, such as "CERTIFICATE".
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
  // Offsets into the whole text, covering the BEGIN and END lines too, so that the block can be
  // cut out and given to a PEM reader.
  size_t begin = 0, end = 0;

  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
};

std::optional<std::string> Base64Decode(const std::string& text) {
  // Base64 comes in groups of four characters. Text of another length is refused here, and an
  // empty text is a valid block of no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off: "TWE=" decodes to n
  // = 3 with one pad character, leaving the two bytes "Ma".
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Finds the next well-formed block at or after `pos`; malformed blocks are skipped.
std::optional<PemBlock> NextPemBlock(std::string_view data, size_t& pos) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  while (pos < data.size()) {
    size_t begin = data.find(kBegin, pos);
    if (begin == std::string_view::npos) {
      pos = data.size();
      return std::nullopt;
    }
    // Moved past the marker before any check, so each `continue` below makes progress and resumes
    // the search right behind this BEGIN.
    pos = begin + kBegin.size();
    // A marker counts only at the start of a line.
    if (begin != 0 && data[begin - 1] != '\n') continue;
    size_t eol = data.find('\n', begin);
    std::string_view first = gotext::Trim(
        data.substr(begin, eol == std::string_view::npos ? std::string_view::npos : eol - begin),
        gotext::kLineBlanks);
    // The length test guards the subtraction below, which would wrap around if the marker and the
    // closing dashes overlapped.
    if (!first.ends_with("-----") || first.size() < kBegin.size() + 5) continue;
    PemBlock block;
    block.type = std::string(first.substr(kBegin.size(), first.size() - kBegin.size() - 5));
    // The END line must name the same type; a block closed by another type is skipped.
    std::string end_line = "-----END " + block.type + "-----";
    size_t end = data.find(end_line, begin);
    if (eol == std::string_view::npos || end == std::string_view::npos) continue;
    std::string_view body = data.substr(eol + 1, end - eol - 1);
    std::string b64;
    bool in_headers = true;
    while (!body.empty()) {
      size_t nl = body.find('\n');
      std::string_view line = gotext::Trim(body.substr(0, nl), gotext::kLineBlanks);
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
      if (in_headers) {
        // Base64 has no colon, so a line with one is a header as long as the data has not begun.
        // Blank lines before the data are passed over, and the first other line ends the headers
        // for good.
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          block.headers.emplace_back(
              std::string(gotext::Trim(line.substr(0, colon), gotext::kLineBlanks)),
              std::string(gotext::Trim(line.substr(colon + 1), gotext::kLineBlanks)));
          continue;
        }
        if (line.empty()) continue;
        in_headers = false;
      }
      for (char c : line) {
        if (c == ' ' || c == '\t') continue;
        b64 += c;
      }
    }
    auto decoded = Base64Decode(b64);
    // `pos` is still just behind this BEGIN marker, so a good block further on is found even when
    // this one does not decode.
    if (!decoded) continue;
    block.bytes = std::move(*decoded);
    block.begin = begin;
    block.end = end + end_line.size();
    pos = block.end;
    return block;
  }
  return std::nullopt;
}

std::string OpenSslErrorText() {
  // Takes the most recent error, then drops the whole queue so that the next caller starts from an
  // empty one.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Takes over the caller's reference; X509_free gives it up when the last shared owner goes.
std::shared_ptr<x509_st> MakeCert(X509* cert) {
  return std::shared_ptr<x509_st>(cert, X509_free);
}
std::shared_ptr<evp_pkey_st> MakeKey(EVP_PKEY* key) {
  return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

// Every certificate of the text; blocks of other types and certificates that do not parse are
// skipped.
std::vector<std::shared_ptr<x509_st>> CertificatesFromPem(std::string_view pem) {
  std::vector<std::shared_ptr<x509_st>> out;
  size_t pos = 0;
  while (auto block = NextPemBlock(pem, pos)) {
    // A certificate block that carries headers is passed over too.
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
    if (cert != nullptr) out.push_back(MakeCert(cert));
  }
  // Certificates that failed to parse leave entries in the error queue, which must not turn up in
  // a later message.
  ERR_clear_error();
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return SysError("open", path, errno);
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) return SysError("read", path, err);
  return out;
}

// The certificate chain and key of a client key pair, from PEM texts.
struct KeyPair {
  std::shared_ptr<x509_st> cert;
  std::vector<std::shared_ptr<x509_st>> chain;
  std::shared_ptr<evp_pkey_st> key;
};

// Builds the pair from the first certificate, any further ones as its chain, and the key. A given
// `key` is used as it is and `key_pem` is then not looked at; otherwise the first private key
// block is parsed. Unlike CertificatesFromPem, a certificate that does not parse is an error here.
Result<KeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem,
                            std::shared_ptr<evp_pkey_st> key) {
  KeyPair pair;
  size_t pos = 0;
  bool any_block = false;
  while (auto block = NextPemBlock(cert_pem, pos)) {
    any_block = true;
    if (block->type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
    if (cert == nullptr) {
      return Error("tls: failed to parse certificate: " + OpenSslErrorText());
    }
    // Order matters: the first certificate must be the one that belongs to the key, as the check
    // further down compares it alone.
    if (!pair.cert) {
      pair.cert = MakeCert(cert);
    } else {
      pair.chain.push_back(MakeCert(cert));
    }
  }
  if (!pair.cert) {
    if (!any_block) return Error("tls: failed to find any PEM data in certificate input");
    return Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  if (!key) {
    pos = 0;
    std::optional<PemBlock> found;
    while (auto block = NextPemBlock(key_pem, pos)) {
      // The suffix also matches types that name the algorithm, such as "RSA PRIVATE KEY" and "EC
      // PRIVATE KEY".
      if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
        found = std::move(block);
        break;
      }
    }
    if (!found) return Error("tls: failed to find any PEM data in key input");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(found->bytes.data());
    // Detects the kind of key from the bytes, so the block's type is not needed for it.
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(found->bytes.size()));
    if (k == nullptr) {
      ERR_clear_error();
      return Error("tls: failed to parse private key");
    }
    key = MakeKey(k);
  }
  // Anything but 1 is refused, be it a mismatch or a failure of the comparison.
  if (X509_check_private_key(pair.cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  pair.key = std::move(key);
  return pair;
}

// Reason numbers have a meaning only within their library, so both are compared. Which library
// reports a failed decryption depends on the layer that noticed it.
bool IsBadDecrypt(unsigned long code) {
  int lib = ERR_GET_LIB(code);
  int reason = ERR_GET_REASON(code);
  return (lib == ERR_LIB_PEM && reason == PEM_R_BAD_DECRYPT) ||
         (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
         (lib == ERR_LIB_PROV && reason == 100 /* bad decrypt */);
}

int PasswordCallback(char* buf, int size, int /*rwflag*/, void* user) {
  const std::string* password = static_cast<const std::string*>(user);
  // A password longer than the buffer is refused rather than cut short. The length is returned, so
  // no terminating zero is written.
  if (password == nullptr || static_cast<int>(password->size()) > size) return -1;
  std::memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

// Decrypts a key block in the legacy encrypted PEM form.
Result<std::shared_ptr<evp_pkey_st>> DecryptLegacyKey(std::string_view block_text,
                                                      const std::string& password) {
  // The loop below judges by the error queue, so only errors of this call may be in it.
  ERR_clear_error();
  // The BIO reads straight from `block_text` without a copy, so the text must outlive it.
  BIO* bio = BIO_new_mem_buf(block_text.data(), static_cast<int>(block_text.size()));
  if (bio == nullptr) return Error("ssl: cannot decode sslkeys: " + OpenSslErrorText());
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(bio, nullptr, PasswordCallback, const_cast<std::string*>(&password));
  BIO_free(bio);
  if (key != nullptr) {
    ERR_clear_error();
    return MakeKey(key);
  }
  // The legacy form has no check of its own: a wrong password mostly shows as bad padding, but
  // one time in about 256 it decrypts into bytes with good padding that are no key at all.
  bool wrong_password = false;
  unsigned long last = 0;
  // ERR_get_error removes the oldest entry each time: the loop empties the queue and `last` ends
  // up as the most recent code.
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    if (IsBadDecrypt(code) || ERR_GET_LIB(code) == ERR_LIB_ASN1) wrong_password = true;
    last = code;
  }
  if (wrong_password) return Error("x509: decryption password incorrect");
  char buf[256] = "unknown error";
  if (last != 0) ERR_error_string_n(last, buf, sizeof buf);
  return Error(std::string("ssl: cannot decode sslkeys: ") + buf);
}

// An absent setting and an empty one look the same through this.
std::string Get(const Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// The client key pair read from files, or none.
Result<std::optional<KeyPair>> ClientCertFromFiles(const Settings& settings,
                                                   const std::optional<OsUser>& user) {
  std::string cert_path = Get(settings, "sslcert");
  std::string key_path = Get(settings, "sslkey");
  if (cert_path.empty()) {
    // With neither a named certificate nor a home directory to search, there is no client
    // certificate, which is not an error.
    if (!user) return std::optional<KeyPair>();
    cert_path = user->home + "/.postgresql/postgresql.crt";
  }
  struct stat st;
  if (::stat(cert_path.c_str(), &st) != 0) {
    // A certificate file that does not exist means no client certificate, also when the settings
    // name it. Other failures of stat are reported.
    if (errno == ENOENT) return std::optional<KeyPair>();
    return SysError("stat", cert_path, errno);
  }
  // ConfigureTls refuses a certificate without a key, so the default key path goes with the
  // default certificate path, and `user` is then set.
  if (key_path.empty())
    key_path = (user ? user->home : std::string()) + "/.postgresql/postgresql.key";
  if (Status perm = CheckKeyFilePermissions(key_path); !perm) return perm.error();

  auto cert_pem = ReadWholeFile(cert_path);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = ReadWholeFile(key_path);
  if (!key_pem) return key_pem.error();

  size_t pos = 0;
  auto first = NextPemBlock(*key_pem, pos);
  if (!first) return Pq("ssh: no key found");
  std::shared_ptr<evp_pkey_st> key;
  // This header marks the legacy encrypted form and names the cipher.
  if (first->HasHeader("DEK-Info")) {
    // Looked up directly instead of through Get, because an empty password must be told apart from
    // a missing one.
    auto password = settings.find("sslpassword");
    if (password == settings.end()) return Pq("sslpassword is invalid");
    auto decrypted =
        DecryptLegacyKey(std::string_view(*key_pem).substr(first->begin, first->end - first->begin),
                         password->second);
    if (!decrypted) return decrypted.error();
    key = std::move(*decrypted);
  }
  // For an unencrypted key `key` is still null, and LoadKeyPair parses it from the text.
  auto pair = LoadKeyPair(*cert_pem, *key_pem, std::move(key));
  if (!pair) return pair.error();
  return std::optional<KeyPair>(std::move(*pair));
}

}  // namespace

bool KeyModeAllowed(mode_t mode, uid_t owner) {
  // 0177 covers execute for the owner and everything for group and others, so 0600 and 0400 pass
  // for any owner.
  if ((mode & 0177) == 0) return true;
  if (owner != 0) return false;
  // 0137 leaves out the group's read bit, so a file owned by root may be 0640, while 0644 keeps
  // the bit 04 and is refused.
  return (mode & 0137) == 0;
}

Status CheckKeyFilePermissions(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so the mode and owner are those of the key file itself.
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  // The owner is always known from stat here, so the "no owner information" case cannot arise.
  if (!KeyModeAllowed(st.st_mode & 07777, st.st_uid)) return Pq(kKeyWorldAccess);
  return {};
}

Result<TlsVariants> ConfigureTls(const Settings& settings, const std::string& host,
                                 const std::optional<OsUser>& user) {
  std::string mode = Get(settings, "sslmode");
  if (mode.empty()) mode = "prefer";
  bool root_set = !Get(settings, "sslrootcert").empty();
  // The variants hold pointers to this one object, so whatever is set through `tls` further down
  // shows in them as well.
  auto tls = std::make_shared<TlsConfig>();
  TlsVariants variants;
  if (mode == "disable") {
    // Returns before any file is read, so certificate settings have no effect in this mode.
    return TlsVariants{nullptr};
  } else if (mode == "allow") {
    // A plain attempt first, then TLS; "prefer" has the reverse order. Both keep the default
    // kNone.
    variants = {nullptr, tls};
  } else if (mode == "prefer") {
    variants = {tls, nullptr};
  } else if (mode == "require") {
    // A root certificate in the settings makes "require" verify the chain, as "verify-ca" does.
    tls->verify = root_set ? TlsVerify::kChain : TlsVerify::kNone;
    variants = {tls};
  } else if (mode == "verify-ca") {
    tls->verify = TlsVerify::kChain;
    variants = {tls};
  } else if (mode == "verify-full") {
    tls->verify = TlsVerify::kFull;
    tls->server_name = host;
    variants = {tls};
  } else {
    return Pq("sslmode is invalid");
  }

  bool inline_pem = Get(settings, "sslinline") == "true";
  std::string rootcert = Get(settings, "sslrootcert");
  if (!inline_pem && !rootcert.empty()) {
    auto pem = ReadWholeFile(rootcert);
    if (!pem) return Error::Wrap("unable to read CA file: " + pem.error().message, pem.error());
    tls->roots = CertificatesFromPem(*pem);
    // Blocks that do not parse were skipped, so this fails only when no certificate at all is
    // left.
    if (tls->roots.empty()) return Pq("unable to add CA to cert pool");
  }

  std::string cert = Get(settings, "sslcert"), key = Get(settings, "sslkey");
  // Holds for paths and inline text alike. With both empty, the file mode still tries the default
  // paths, while the inline mode goes without a client certificate.
  if (cert.empty() != key.empty()) return Pq("both \"sslcert\" and \"sslkey\" are required");

  std::optional<KeyPair> pair;
  if (!inline_pem) {
    auto loaded = ClientCertFromFiles(settings, user);
    if (!loaded) return loaded.error();
    pair = std::move(*loaded);
  } else if (!cert.empty()) {
    auto loaded = LoadKeyPair(cert, key, nullptr);
    if (!loaded) return loaded.error();
    pair = std::move(*loaded);
  }
  if (pair) {
    tls->client_cert = pair->cert;
    tls->client_chain = pair->chain;
    tls->client_key = pair->key;
  }

  // Inline roots are parsed after the key pair, so if both are bad the key pair's error is the one
  // returned. With files the roots come first.
  if (inline_pem && !rootcert.empty()) {
    tls->roots = CertificatesFromPem(rootcert);
    if (tls->roots.empty()) return Pq("couldn't parse pem in sslrootcert");
  }
  return variants;
}

}  // namespace velmora
