#include "server/basic_auth.h"

#include <crypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "gotext/trim.h"
#include "server/credential_memory.h"
#include "server/worker_pool.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A checker thread that found nothing to do for this long ends.
constexpr auto kCheckerIdleExit = 30s;

// Only `s` is folded to lower case, so `prefix` must be given in lower case.
bool IEqualsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// HMAC-SHA-256 of the credentials under a random key of this process: the memory of checks holds
// nothing from which a password could be guessed offline, even with the program's memory in hand.
class DigestKey {
 public:
  DigestKey() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    ok_ = mac_ != nullptr && RAND_bytes(key_, sizeof key_) == 1;
  }
  ~DigestKey() {
    EVP_MAC_free(mac_);
    OPENSSL_cleanse(key_, sizeof key_);
  }
  DigestKey(const DigestKey&) = delete;
  DigestKey& operator=(const DigestKey&) = delete;

  // Empty when it cannot be made.
  std::string Of(std::string_view user, std::string_view password) const {
    if (!ok_) return {};
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    if (ctx == nullptr) return {};
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    // The user's length first: no other split of the same bytes gives the same digest.
    const uint64_t user_len = user.size();
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    const bool ok = EVP_MAC_init(ctx, key_, sizeof key_, params) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(&user_len),
                                   sizeof user_len) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(user.data()),
                                   user.size()) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(password.data()),
                                   password.size()) == 1 &&
                    EVP_MAC_final(ctx, out, &n, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok) return {};
    return std::string(reinterpret_cast<const char*>(out), n);
  }

 private:
  EVP_MAC* mac_;
  unsigned char key_[32];
  bool ok_ = false;
};

// What the checks learnt; shared with checks that finish after their request gave up.
struct Learnt {
  explicit Learnt(const BasicAuth::Options& o)
      : passed(o.remember, o.max_remembered), failed(o.remember, o.max_failures_remembered) {}
  std::mutex mu;
  CredentialMemory passed;
  CredentialMemory failed;
};

// Checks run below every other thread of the process (and of the host): they take only CPU time
// nothing else wants. A checker thread runs nothing else, so it is lowered once for good.
void LowerThisThread() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

// One check on a checker thread. The password copy lives as long as the check and no longer.
struct Job {
  std::shared_ptr<Learnt> learnt;
  BasicAuth::Check check;
  std::unique_ptr<CheckSlots::Slot> slot;
  std::string digest;
  std::string password;
  std::string hash;
  bool known = false;
  std::promise<bool> result;

  ~Job() { OPENSSL_cleanse(password.data(), password.size()); }

  void Run() {
    LowerThisThread();
    const bool matches = check(password, hash);
    OPENSSL_cleanse(password.data(), password.size());
    const bool ok = known && matches;
    {
      std::lock_guard lock(learnt->mu);
      (ok ? learnt->passed : learnt->failed).Add(std::move(digest), Clock::now());
    }
    slot.reset();
    result.set_value(ok);
  }
};

}  // namespace

struct BasicAuth::State {
  State(std::map<std::string, std::string> u, Options o)
      : users(std::move(u)),
        options(std::move(o)),
        learnt(std::make_shared<Learnt>(options)),
        slots(options.slots),
        checkers(slots.limits().total, kCheckerIdleExit) {}
  const std::map<std::string, std::string> users;
  const Options options;
  // Checked for unknown users too, so that their answer takes as long as a known user's.
  std::string stand_in;
  DigestKey key;
  std::shared_ptr<Learnt> learnt;
  CheckSlots slots;
  // As many threads as checks may run.
  WorkerPool checkers;
};

bool BcryptMatches(std::string_view password, const std::string& hash) {
  // crypt reads a C string: a password with a NUL in it would be checked cut short.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string pw(password);
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: not on a worker's stack
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  const bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
                  CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  return ok;
}

CheckSlots::Limits PasswordCheckLimits(const HttpLimits& limits) {
  CheckSlots::Limits l;
  l.total = std::max<size_t>(1, limits.max_workers / 4);
  l.per_address = 2;
  l.wait = limits.read_header_timeout;
  return l;
}

bool ParseBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (!IEqualsPrefix(authorization, kScheme)) return false;
  const std::string_view b64 =
      gotext::Trim(authorization.substr(kScheme.size()), gotext::kSpaceTab);
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096) return false;
  std::vector<unsigned char> out(b64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return false;
  // The block decoder counts the padding as zero bytes.
  size_t len = static_cast<size_t>(n);
  if (b64.back() == '=') --len;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --len;
  const std::string_view text(reinterpret_cast<const char*>(out.data()), len);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  user.assign(text.substr(0, colon));
  password.assign(text.substr(colon + 1));
  OPENSSL_cleanse(out.data(), out.size());
  return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users)
    : BasicAuth(std::move(users), Options{}) {}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Options options) {
  if (!options.check) options.check = BcryptMatches;
  state_ = std::make_shared<State>(std::move(users), std::move(options));
  // A valid hash of the first user's kind and cost, matching no password anyone is likely to send.
  const auto& u = state_->users;
  const std::string prefix = u.empty() ? "$2b$10$" : u.begin()->second.substr(0, 7);
  state_->stand_in = prefix + std::string(53, '.');
}

BasicAuth::~BasicAuth() = default;

bool BasicAuth::Allows(std::string_view authorization, std::string_view address) {
  std::string user, password;
  if (!ParseBasicCredentials(authorization, user, password)) return false;
  const bool ok = AllowsCredentials(user, password, address);
  OPENSSL_cleanse(password.data(), password.size());
  return ok;
}

bool BasicAuth::AllowsCredentials(std::string_view user, std::string_view password,
                                  std::string_view address) {
  State& s = *state_;
  const auto now = Clock::now();
  std::string digest = s.key.Of(user, password);
  if (digest.empty()) return false;
  {
    std::lock_guard lock(s.learnt->mu);
    if (s.learnt->passed.Holds(digest, now)) return true;
    if (s.learnt->failed.Holds(digest, now)) return false;
  }
  // Not known yet: a check, if one can be had in time.
  const auto deadline = now + std::chrono::duration_cast<Clock::duration>(s.options.slots.wait);
  auto slot = s.slots.Acquire(address, deadline);
  if (!slot) return false;
  const auto it = s.users.find(std::string(user));
  auto job = std::make_shared<Job>();
  job->learnt = s.learnt;
  job->check = s.options.check;
  job->slot = std::move(slot);
  job->digest = std::move(digest);
  job->password.assign(password);
  job->known = it != s.users.end();
  job->hash = job->known ? it->second : s.stand_in;
  auto done = job->result.get_future();
  if (!s.checkers.Post([job] { job->Run(); })) return false;
  job.reset();  // the checker's now: a check given up on still teaches its outcome
  if (done.wait_until(deadline) != std::future_status::ready) return false;
  try {
    return done.get();
  } catch (const std::future_error&) {
    return false;  // dropped unrun
  }
}

}  // namespace server
