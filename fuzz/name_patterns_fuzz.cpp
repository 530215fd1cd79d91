// Fuzzes the name patterns: the configuration's patterns compiled, a server's name matched. The
// input is the patterns, one a line, then a NUL byte, then the name (no NUL: all of it is the
// name, matched against patterns made from it).
//
// Properties:
// - no crash, no sanitizer report, no exception out of compiling or matching;
// - matching is a function of the patterns and the name: the same name matches twice alike, and
//   the patterns together match a name exactly when one of them alone does;
// - a name matches the pattern that spells it character by character in \x{...} escapes,
//   anchored at both ends, and so does every name that holds it; an anchored spelling does not
//   match the name with a character more. Characters are those the name is read as: UTF-8 when
//   it is well-formed UTF-8, one a byte (Latin-1) when it is not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "gotext/utf8.h"
#include "support/marker.h"
#include "utils/name_patterns.h"

namespace {

using utils::NamePatterns;

// Longer spellings would pass the pattern length cap (each character takes up to 10 bytes).
constexpr size_t kMaxSpelled = 400;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() <= NamePatterns::kMaxPatterns) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The characters of `name` as the patterns read it.
std::vector<uint32_t> Characters(std::string_view name) {
  std::vector<uint32_t> out;
  if (!gotext::ValidUtf8(name)) {
    for (unsigned char c : name) out.push_back(c);
    return out;
  }
  for (size_t i = 0, len = 0; i < name.size(); i += len) {
    out.push_back(static_cast<uint32_t>(gotext::DecodeRune(name, i, &len)));
  }
  return out;
}

std::string Spelled(const std::vector<uint32_t>& chars, size_t from, size_t to) {
  std::string out;
  char buf[16];
  for (size_t i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(chars[i]));
    out += buf;
  }
  return out;
}

bool MatchesWith(const std::vector<std::string>& patterns, std::string_view name) {
  auto p = NamePatterns::Compile(patterns);
  if (!p.ok())
    fuzz::Fail("a pattern that compiled with others does not alone", {p.error().message});
  return p->Matches(name);
}

void CheckSpellings(std::string_view name) {
  const std::vector<uint32_t> chars = Characters(name);
  const size_t n = std::min(chars.size(), kMaxSpelled);
  const std::string whole = Spelled(chars, 0, n);
  const std::string anchored = "^" + whole + (n == chars.size() ? "$" : "");
  if (!MatchesWith({anchored}, name)) fuzz::Fail("a name does not match its spelling", {anchored});
  if (n == chars.size() && MatchesWith({anchored}, std::string(name) + "x")) {
    fuzz::Fail("an anchored spelling matches a longer name", {anchored});
  }
  // A piece from the middle, found anywhere.
  const size_t from = n / 3, to = n - n / 3;
  const std::string piece = Spelled(chars, from, to);
  if (!MatchesWith({piece}, name)) fuzz::Fail("a name does not match a piece of it", {piece});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    CheckSpellings(input);
    return 0;
  }
  const std::string_view name = input.substr(nul + 1);
  const std::vector<std::string> patterns = Lines(input.substr(0, nul));
  auto compiled = NamePatterns::Compile(patterns);
  if (!compiled.ok()) {
    if (compiled.error().message.empty()) fuzz::Fail("a refusal without a reason");
    return 0;
  }
  if (compiled->patterns() != patterns) fuzz::Fail("the patterns are not kept as written");
  const bool matched = compiled->Matches(name);
  if (compiled->Matches(name) != matched) fuzz::Fail("a name matched two ways");
  bool any = false;
  for (const std::string& p : patterns) any = any || MatchesWith({p}, name);
  if (any != matched) fuzz::Fail("the patterns together disagree with each one alone");
  CheckSpellings(name);
  return 0;
}
