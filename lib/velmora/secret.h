// Holders of secret bytes (a prepared password, a salted password, the keys derived from it)
// that wipe what they held when they are dropped, so that no copy outlives its use.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// 32 secret bytes: a SHA-256 sized key.
struct Key32 {
  std::array<unsigned char, 32> bytes{};

  Key32() = default;
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  unsigned char* data() { return bytes.data(); }
  const unsigned char* data() const { return bytes.data(); }
  static constexpr size_t size() { return 32; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Secret text of any length; not copyable, and a move wipes the source's buffer.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : s_(text) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.Wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    Wipe();
    s_ = std::move(o.s_);
    o.Wipe();
    return *this;
  }
  ~SecretText() { Wipe(); }

  // Replaces the text; the old one is wiped first. Grows only through here, so no reallocation
  // leaves a copy behind.
  void Assign(std::string_view text) {
    Wipe();
    if (text.size() > s_.capacity()) {
      std::string fresh;
      fresh.reserve(text.size());
      s_.swap(fresh);
      OPENSSL_cleanse(fresh.data(), fresh.capacity());
    }
    s_.assign(text);
  }
  std::string_view view() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  void Wipe() {
    OPENSSL_cleanse(s_.data(), s_.capacity());
    s_.clear();
  }
  std::string s_;
};

}  // namespace velmora
