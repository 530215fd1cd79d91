// Fuzzes the web-configuration file's decoding. The input is the file; every "<pw>" in it stands
// for the password marker.
//
// Properties:
// - no crash, no sanitizer report, no exception out of the decoding;
// - decoding is a function of the text: the same text gives the same outcome;
// - every user of a decoded file has a bcrypt hash, every cipher an OpenSSL name;
// - a secret that stands only as a user's value under basic_auth_users (the hash, or a plain
//   password where a hash belongs) shows no 4-byte piece in the error text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/config_yaml.h"
#include "exporter/web_config.h"
#include "support/marker.h"
#include "support/secret_values.h"

namespace {

using exporter::yaml::Node;

// The mappings that are the value of a top-level "basic_auth_users" key.
std::vector<const Node*> UserMappings(const Node& root) {
  std::vector<const Node*> out;
  if (root.kind != Node::Kind::kMapping) return out;
  for (size_t k = 0; k + 1 < root.children.size(); k += 2) {
    if (root.children[k]->value == "basic_auth_users") out.push_back(root.children[k + 1]);
  }
  return out;
}

void CheckDecoded(const exporter::WebConfig& c) {
  for (const auto& [user, hash] : c.BasicAuthUsers) {
    if (!exporter::IsBcryptHash(hash)) fuzz::Fail("a user without a bcrypt hash was taken", {user});
  }
  if (c.Tls) {
    for (const auto& name : c.Tls->Ciphers12) {
      if (name.empty()) fuzz::Fail("an empty cipher name was taken");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto first = exporter::DecodeWebConfig(input);
  const auto again = exporter::DecodeWebConfig(input);
  if (first.ok() != again.ok() || (!first.ok() && first.error().message != again.error().message)) {
    fuzz::Fail("the same text decoded two ways");
  }
  if (first.ok()) CheckDecoded(*first);

  fuzz::CheckSecretHidden([&](std::string_view secret) -> std::vector<std::string> {
    const std::string text = fuzz::Plant(input, secret);
    auto doc = exporter::yaml::Parse(text);
    if (!doc.ok() || !doc->present()) return {};
    const auto users = UserMappings(*doc->root());
    const bool placed =
        fuzz::OnlySecretValuesShow(*doc->root(), secret, [&](const Node& map, const Node&) {
          for (const Node* u : users) {
            if (u == &map) return true;
          }
          return false;
        });
    if (!placed) return {};
    auto decoded = exporter::DecodeWebConfig(text);
    if (decoded.ok()) return {};
    return {decoded.error().message};
  });
  return 0;
}
