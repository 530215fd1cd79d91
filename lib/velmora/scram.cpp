/*
 * Builds the client's messages of a SCRAM-SHA-256 exchange and checks the server's; sending and
 * receiving are left to the caller. A Client is used in a fixed order: ClientFirst, then
 * ClientFinal with the server's first message, then CheckServerFinal with its last. ClientFinal
 * parses the salt and count, has the caller's function derive the salted password, and computes
 * both the proof it sends and the signature it expects back. That signature is kept in the object
 * for CheckServerFinal, which fails without it.
 */
#include "velmora/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <optional>
#include <vector>

#include "velmora/base64.h"
#include "velmora/errors.h"

namespace velmora::scram {

namespace {

base::Error BadServerFirst(const std::string& why) {
  return Pq("invalid SCRAM server-first message: " + why);
}
base::Error BadServerFinal(const std::string& why) {
  return Pq("invalid SCRAM server-final message: " + why);
}

// Empty pieces are kept: "a,,b" gives three and an empty message gives one empty piece, so the
// result always has at least one element and positions stay meaningful.
std::vector<std::string_view> SplitAttributes(std::string_view m) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t comma = m.find(',', pos);
    out.push_back(
        m.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// "x=value" with the given letter; the value, or none.
std::optional<std::string_view> Attribute(const std::vector<std::string_view>& attrs, size_t i,
                                          char name) {
  // Attributes are found by position, not by searching. "r=" yields an empty value, which is not
  // the same as none, so callers that need content test for it. The value may itself hold "=", as
  // padded base64 does.
  if (i >= attrs.size() || attrs[i].size() < 2 || attrs[i][0] != name || attrs[i][1] != '=') {
    return std::nullopt;
  }
  return attrs[i].substr(2);
}

// An extension after the defined attributes: a letter, "=", then anything.
bool IsExtension(std::string_view a) {
  return a.size() >= 2 && ((a[0] >= 'a' && a[0] <= 'z') || (a[0] >= 'A' && a[0] <= 'Z')) &&
         a[1] == '=';
}

// printable = %x21-2B / %x2D-7E
bool Printable(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up are refused whether char is signed or not: they compare either below 0x21
    // or above 0x7E.
    if (c < 0x21 || c > 0x7E || c == ',') return false;
  }
  return true;
}

bool Hmac(const Key32& key, std::string_view data, Key32& out) {
  unsigned int n = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
              &n) != nullptr &&
         n == out.size();
}

}  // namespace

base::Result<std::string> MakeNonce() {
  unsigned char raw[kNonceBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return Pq("could not generate a random SCRAM nonce");
  // Base64 makes the random bytes printable and free of commas, so that the nonce can stand as an
  // attribute value.
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

base::Result<ServerFirst> ParseServerFirst(std::string_view message, std::string_view client_nonce,
                                           int32_t max_iterations) {
  const auto attrs = SplitAttributes(message);
  // Tested before the nonce, since "m=" takes the first position and would otherwise be reported
  // as a missing nonce.
  if (!attrs.empty() && attrs[0].starts_with("m=")) {
    return BadServerFirst("mandatory extension not supported");
  }
  ServerFirst out;
  auto nonce = Attribute(attrs, 0, 'r');
  if (!nonce || nonce->empty()) return BadServerFirst("nonce missing");
  if (!Printable(*nonce)) return BadServerFirst("nonce holds a character that is not printable");
  out.nonce = std::string(*nonce);
  auto salt = Attribute(attrs, 1, 's');
  if (!salt) return BadServerFirst("salt missing");
  auto decoded = Base64Decode(*salt);
  if (!decoded || decoded->empty()) return BadServerFirst("salt is not valid base64");
  out.salt = std::move(*decoded);
  auto count = Attribute(attrs, 2, 'i');
  if (!count) return BadServerFirst("iteration count missing");
  if (count->empty() || count->size() > 20)
    return BadServerFirst("iteration count is not a number");
  uint64_t value = 0;
  for (char c : *count) {
    if (c < '0' || c > '9') return BadServerFirst("iteration count is not a number");
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < 1 || value > static_cast<uint64_t>(max_iterations)) {
    return BadServerFirst("iteration count " + std::string(*count) + " out of range");
  }
  // With a positive `max_iterations` the accepted value is at most 2147483647, so the cast loses
  // nothing.
  out.iterations = static_cast<uint32_t>(value);
  for (size_t i = 3; i < attrs.size(); ++i) {
    if (!IsExtension(attrs[i])) {
      return BadServerFirst("malformed attribute after the iteration count");
    }
  }
  // Checked last, so that the form of the whole message is read first.
  if (out.nonce.size() <= client_nonce.size() || !out.nonce.starts_with(client_nonce)) {
    return BadServerFirst("server nonce does not extend the client nonce");
  }
  return out;
}

Client::Client(std::string_view gs2_header, std::string_view binding, std::string nonce,
               std::string_view user)
    : gs2_header_(gs2_header), binding_(binding), nonce_(std::move(nonce)) {
  // "=" and "," have a meaning in the message syntax, so a user "a=b,c" is kept as "a=3Db=2Cc".
  // Going character by character keeps the "=" of an escape from being escaped again.
  for (char c : user) {
    if (c == '=') {
      user_ += "=3D";
    } else if (c == ',') {
      user_ += "=2C";
    } else {
      user_ += c;
    }
  }
}

// Gives the same text at each call, because ClientFinal calls it again to rebuild the bytes that
// were sent.
std::string Client::ClientFirst() const {
  return gs2_header_ + "n=" + user_ + ",r=" + nonce_;
}

base::Result<std::string> Client::ClientFinal(std::string_view server_first, int32_t max_iterations,
                                              const Salted& salted) {
  auto sf = ParseServerFirst(server_first, nonce_, max_iterations);
  if (!sf.ok()) return sf.error();
  Key32 salted_password;
  if (auto st = salted(sf->salt, sf->iterations, salted_password); !st.ok()) return st.error();

  // "c=" repeats the header already sent, followed by the binding data, so the server can tell if
  // either was altered on the way. A header "n,," without binding data gives "c=biws".
  const std::string without_proof = "c=" + Base64Encode(gs2_header_ + binding_) + ",r=" + sf->nonce;
  // Both sides must sign identical bytes: the first message without its gs2 header, the server's
  // message exactly as received, and the final message without its proof. Reassembling the
  // server's message from parsed fields would lose any extensions and break the match.
  const std::string auth_message = ClientFirst().substr(gs2_header_.size()) + "," +
                                   std::string(server_first) + "," + without_proof;

  Key32 client_key, stored_key, client_signature, server_key;
  unsigned int n = 0;
  // The order matters: the stored key is the hash of the client key and signs the message, and the
  // server key gives the signature to expect. The first failing step stops the chain before
  // `have_signature_` is set.
  if (!Hmac(salted_password, "Client Key", client_key) ||
      EVP_Digest(client_key.data(), client_key.size(), stored_key.data(), &n, EVP_sha256(),
                 nullptr) != 1 ||
      !Hmac(stored_key, auth_message, client_signature) ||
      !Hmac(salted_password, "Server Key", server_key) ||
      !Hmac(server_key, auth_message, server_signature_)) {
    return Pq("SCRAM key derivation failed");
  }
  have_signature_ = true;
  Key32 proof;
  for (size_t i = 0; i < proof.size(); ++i) {
    // The server can compute the signature from its stored key and undo the XOR: 0x5A ^ 0x3C sends
    // 0x66, and 0x66 ^ 0x3C gives 0x5A back. Hashing the recovered client key must then give the
    // stored key.
    proof.bytes[i] = client_key.bytes[i] ^ client_signature.bytes[i];
  }
  return without_proof + ",p=" + Base64Encode(proof.view());
}

base::Status Client::CheckServerFinal(std::string_view server_final) const {
  const auto attrs = SplitAttributes(server_final);
  // An error takes the place of the signature, so it is looked for first; otherwise the server's
  // reason would be hidden behind "server signature missing".
  if (auto error = Attribute(attrs, 0, 'e')) {
    constexpr size_t kShown = 64;  // the server's word, bounded
    return Pq("SCRAM server-final message reports an error: " +
              std::string(error->substr(0, kShown)));
  }
  auto v = Attribute(attrs, 0, 'v');
  if (!v) return BadServerFinal("server signature missing");
  auto signature = Base64Decode(*v);
  if (!signature) return BadServerFinal("server signature is not valid base64");
  // The comparison below reads the full length of `server_signature_` from both buffers, so a
  // shorter signature must be turned away here.
  if (signature->size() != server_signature_.size()) {
    return BadServerFinal("server signature has the wrong length");
  }
  for (size_t i = 1; i < attrs.size(); ++i) {
    if (!IsExtension(attrs[i])) return BadServerFinal("malformed attribute after the signature");
  }
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a forged signature was right.
  if (!have_signature_ ||
      CRYPTO_memcmp(signature->data(), server_signature_.data(), server_signature_.size()) != 0) {
    return Pq("SCRAM server signature does not match");
  }
  return {};
}

}  // namespace velmora::scram
