/*
 * Answers whether an Authorization header names a configured user with the right password. The
 * header is split and decoded, the pair becomes a digest, and a digest that passed recently is
 * accepted without the slow hash check; otherwise the stored hash is checked and a success is
 * remembered. After construction only the map of passed digests changes. Its lock is held for the
 * lookup and the insert but not during the check, so slow checks on several threads do not queue
 * behind one another.
 */
#include "server/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Only `s` is folded to lower case, so `prefix` must be given in lower case.
bool IEqualsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The NUL keeps "ab" with "c" apart from "a" with "bc". Returns an empty string when hashing
// fails.
std::string Sha256(std::string_view user, std::string_view password) {
  std::string in(user);
  in.push_back('\0');
  in.append(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr) != 1) n = 0;
  OPENSSL_cleanse(in.data(), in.size());
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

bool BcryptMatches(std::string_view password, const std::string& hash) {
  // crypt reads a C string: a password with a NUL in it would be checked cut short.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string pw(password);
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: not on a worker's stack
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  // crypt_r reports failure as null or as a string starting with '*'. The lengths must agree
  // first, because CRYPTO_memcmp reads hash.size() bytes from both sides.
  const bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
                  CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

bool ParseBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (!IEqualsPrefix(authorization, kScheme)) return false;
  std::string_view b64 = authorization.substr(kScheme.size());
  while (!b64.empty() && (b64.front() == ' ' || b64.front() == '\t')) b64.remove_prefix(1);
  while (!b64.empty() && (b64.back() == ' ' || b64.back() == '\t')) b64.remove_suffix(1);
  // Padded base64 comes in groups of four characters; 4096 of them decode to at most 3072 bytes.
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096) return false;
  std::vector<unsigned char> out(b64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return false;
  // The block decoder counts the padding as zero bytes.
  size_t len = static_cast<size_t>(n);
  // "YTo=" decodes to three bytes, 'a', ':' and a zero; one '=' brings the length to 2, leaving
  // user "a" and an empty password.
  if (b64.back() == '=') --len;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --len;
  const std::string_view text(reinterpret_cast<const char*>(out.data()), len);
  // The first colon splits, so "a:b:c" gives user "a" and password "b:c".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  user.assign(text.substr(0, colon));
  password.assign(text.substr(colon + 1));
  OPENSSL_cleanse(out.data(), out.size());
  return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users)
    : BasicAuth(std::move(users), Options{}) {}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Options options)
    : users_(std::move(users)), options_(std::move(options)) {
  if (!options_.check) options_.check = BcryptMatches;
  // A valid hash of the first user's kind and cost, matching no password anyone is likely to send.
  const std::string prefix = users_.empty() ? "$2b$10$" : users_.begin()->second.substr(0, 7);
  // A bcrypt hash has 60 characters: 7 of prefix, then 22 of salt and 31 of checksum, the 53
  // filled here.
  stand_in_ = prefix + std::string(53, '.');
}

bool BasicAuth::Allows(std::string_view authorization) {
  std::string user, password;
  if (!ParseBasicCredentials(authorization, user, password)) return false;
  const bool ok = Allows(user, password);
  OPENSSL_cleanse(password.data(), password.size());
  return ok;
}

bool BasicAuth::Allows(std::string_view user, std::string_view password) {
  const auto now = Clock::now();
  std::string digest = Sha256(user, password);
  // An empty digest would be one shared key for all credentials, so a hashing failure refuses the
  // request.
  if (digest.empty()) return false;
  if (remembered(digest, now)) return true;
  const auto it = users_.find(std::string(user));
  if (it == users_.end()) {
    // The result is dropped: the call is made for the time it takes.
    options_.check(password, stand_in_);
    return false;
  }
  if (!options_.check(password, it->second)) return false;
  // `now` was read before the check, so the check's own duration counts against the remembered
  // time.
  remember(std::move(digest), now);
  return true;
}

// An entry ends at the very instant stored, and an expired one is erased when it is looked up.
bool BasicAuth::remembered(const Digest& d, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = passed_.find(d);
  if (it == passed_.end()) return false;
  if (it->second > now) return true;
  passed_.erase(it);
  return false;
}

void BasicAuth::remember(Digest d, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (passed_.size() >= options_.max_remembered) {
    std::erase_if(passed_, [now](const auto& e) { return e.second <= now; });
    // Still full: many distinct passing credentials at once; forget them all rather than grow.
    if (passed_.size() >= options_.max_remembered) passed_.clear();
  }
  passed_[std::move(d)] = now + options_.remember;
}

}  // namespace server
