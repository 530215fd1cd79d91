// Salted passwords kept for later log-ins: a new connection with the same password, salt and
// iteration count costs no second PBKDF2, while a changed password (or a new salt) is derived
// anew. Entries are found by a digest keyed with a random key of this process, so the cache
// holds no password; an entry dropped (least recently used first) is wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "velmora/secret.h"

namespace velmora {

class SaltedPasswordCache {
 public:
  static constexpr size_t kDefaultCapacity = 4;

  // Capacity 0 keeps nothing: every log-in derives.
  explicit SaltedPasswordCache(size_t capacity = kDefaultCapacity);
  SaltedPasswordCache(const SaltedPasswordCache&) = delete;
  SaltedPasswordCache& operator=(const SaltedPasswordCache&) = delete;

  // The cache that log-ins share unless they are given another.
  static SaltedPasswordCache& Process();

  // Fills `out` with the salted password of (password, salt, iterations): from the cache, or
  // else by `derive`, which runs without the lock held and whose result is kept when it
  // succeeds. Safe to call from several threads.
  using Derive = std::function<base::Status(Key32& out)>;
  base::Status Get(std::string_view password, std::string_view salt, uint32_t iterations,
                   const Derive& derive, Key32& out);

  size_t size() const;

 private:
  struct Entry {
    Key32 id;  // keyed digest of (password, salt, iterations)
    Key32 salted;
  };
  bool Id(std::string_view password, std::string_view salt, uint32_t iterations, Key32& id) const;

  const size_t capacity_;
  Key32 id_key_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace velmora
