// HTTP basic authentication against bcrypt hashes. A bcrypt check costs tens of milliseconds by
// design, so its outcome is remembered for a short while, keyed by a digest of the user name and
// password under a key of this process: a scraper sending the same credentials every few seconds
// pays it once, and so does a client repeating a wrong password. Checks that must run are bounded
// in all and per client address and run below the priority of everything else, so that a flood
// of wrong passwords can neither take the request workers nor the CPU from scrapes whose
// credentials are remembered, which never wait for a check.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/check_slots.h"
#include "server/http.h"

namespace server {

// Whether the password matches the bcrypt hash ($2a$, $2b$, $2y$), by the system's crypt_r; the
// results are compared in constant time. False for a hash crypt cannot read.
bool BcryptMatches(std::string_view password, const std::string& hash);

// The checks a server with `limits` may run at once: a quarter of its workers in all, two per
// client address, each waiting for a place within the time a request's head may take.
CheckSlots::Limits PasswordCheckLimits(const HttpLimits& limits);

class BasicAuth {
 public:
  using Check = std::function<bool(std::string_view password, const std::string& hash)>;
  struct Options {
    std::chrono::steady_clock::duration remember = std::chrono::minutes(1);
    size_t max_remembered = 1024;           // successes
    size_t max_failures_remembered = 4096;  // failures
    CheckSlots::Limits slots;
    // The password check; tests count its calls. It runs on a thread of lowered priority.
    Check check;
  };

  // `users`: user name to bcrypt hash.
  explicit BasicAuth(std::map<std::string, std::string> users);
  BasicAuth(std::map<std::string, std::string> users, Options options);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Whether an Authorization header value carries the credentials of a configured user. False
  // too when they were not remembered and no check could be had in time for `address`, the
  // client's (empty when not known).
  bool Allows(std::string_view authorization, std::string_view address = {});
  // The same for credentials already taken apart.
  bool AllowsCredentials(std::string_view user, std::string_view password,
                         std::string_view address = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Splits the value of an Authorization header of the Basic scheme into user and password;
// false when it is not one.
bool ParseBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password);

}  // namespace server
