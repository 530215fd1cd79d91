// HTTP basic authentication against bcrypt hashes. A bcrypt check costs tens of milliseconds by
// design, so a successful one is remembered for a short while, keyed by a digest of the user name
// and password: a scraper sending the same credentials every few seconds pays it once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

// Whether the password matches the bcrypt hash ($2a$, $2b$, $2y$), by the system's crypt_r; the
// results are compared in constant time. False for a hash crypt cannot read.
bool BcryptMatches(std::string_view password, const std::string& hash);

class BasicAuth {
 public:
  struct Options {
    std::chrono::steady_clock::duration remember = std::chrono::minutes(1);
    size_t max_remembered = 1024;
    // The password check; tests count its calls.
    std::function<bool(std::string_view password, const std::string& hash)> check;
  };

  // `users`: user name to bcrypt hash.
  explicit BasicAuth(std::map<std::string, std::string> users);
  BasicAuth(std::map<std::string, std::string> users, Options options);

  // Whether an Authorization header value carries the credentials of a configured user.
  bool Allows(std::string_view authorization);
  // The same for credentials already taken apart.
  bool Allows(std::string_view user, std::string_view password);

 private:
  using Digest = std::string;  // SHA-256 of user, NUL, password
  bool remembered(const Digest& d, std::chrono::steady_clock::time_point now);
  void remember(Digest d, std::chrono::steady_clock::time_point now);

  const std::map<std::string, std::string> users_;
  Options options_;
  // Checked for unknown users too, so that their answer takes as long as a known user's.
  std::string stand_in_;
  std::mutex mu_;
  std::map<Digest, std::chrono::steady_clock::time_point> passed_;  // until when
};

// Splits the value of an Authorization header of the Basic scheme into user and password;
// false when it is not one.
bool ParseBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password);

}  // namespace server
