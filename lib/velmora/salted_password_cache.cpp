/*
 * Keeps derived keys in a small list under a mutex, so that a repeated log-in skips the costly
 * derivation. Get turns its three inputs into a keyed digest with Id and searches the list for it;
 * on a miss it derives with the lock released, then locks again to store the result. The front of
 * the list is the entry used last, and the back is the first to be dropped.
 */
#include "velmora/salted_password_cache.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <string>

#include "velmora/errors.h"

namespace velmora {

SaltedPasswordCache::SaltedPasswordCache(size_t capacity) : capacity_(capacity) {
  // Without a random key nothing is kept (Id fails).
  if (RAND_bytes(id_key_.data(), static_cast<int>(id_key_.size())) != 1) {
    OPENSSL_cleanse(id_key_.data(), id_key_.size());
  }
}

SaltedPasswordCache& SaltedPasswordCache::Process() {
  static SaltedPasswordCache cache;
  return cache;
}

bool SaltedPasswordCache::Id(std::string_view password, std::string_view salt, uint32_t iterations,
                             Key32& id) const {
  // Lengths first, so that no two different triples give the same input.
  // Reserved whole, so that no reallocation leaves a copy of the password behind.
  std::string input;
  // Three 8-byte numbers plus both texts: an 8-byte password and a 16-byte salt need 24 + 8 + 16 =
  // 48 bytes.
  input.reserve(3 * 8 + password.size() + salt.size());
  auto put64 = [&input](uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>(v >> shift);
  };
  put64(password.size());
  input.append(password);
  put64(salt.size());
  input.append(salt);
  put64(iterations);
  unsigned int n = 0;
  const bool ok = HMAC(EVP_sha256(), id_key_.data(), static_cast<int>(id_key_.size()),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       id.data(), &n) != nullptr &&
                  n == id.size();
  OPENSSL_cleanse(input.data(), input.capacity());
  return ok;
}

base::Status SaltedPasswordCache::Get(std::string_view password, std::string_view salt,
                                      uint32_t iterations, const Derive& derive, Key32& out) {
  Key32 id;
  // With capacity 0 no digest is computed; `id` then stays unset, and each later use of it depends
  // on `keep`.
  const bool keep = capacity_ > 0 && Id(password, salt, iterations, id);
  if (keep) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (CRYPTO_memcmp(it->id.data(), id.data(), id.size()) == 0) {
        // Splicing relinks the node without copying it, so `it` is still valid on the next line.
        entries_.splice(entries_.begin(), entries_, it);
        out = it->salted;
        return {};
      }
    }
  }
  if (auto st = derive(out); !st.ok()) return st;
  if (!keep) return {};
  std::lock_guard lock(mu_);
  // The lock was free during the derivation, so the first search no longer counts; a second entry
  // for the same id would waste a slot.
  for (const Entry& e : entries_) {
    // Another thread derived the same meanwhile.
    if (CRYPTO_memcmp(e.id.data(), id.data(), id.size()) == 0) return {};
  }
  entries_.push_front(Entry{id, out});
  while (entries_.size() > capacity_) entries_.pop_back();
  return {};
}

size_t SaltedPasswordCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velmora
