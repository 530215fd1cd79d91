#include "utils/name_patterns.h"

#include <re2/re2.h>

#include <optional>
#include <utility>

#include "gotext/utf8.h"

namespace utils {

namespace {

// Latin-1 programs are a fraction of the size of UTF-8 ones (a class such as \pL is one byte
// range there, thousands of sequences in UTF-8), so the UTF-8 program takes most of the budget.
constexpr int64_t kUtf8Memory = NamePatterns::kPatternMemory / 4 * 3;
constexpr int64_t kLatin1Memory = NamePatterns::kPatternMemory / 4;

RE2::Options ProgramOptions(RE2::Options::Encoding encoding, int64_t memory) {
  RE2::Options o;
  o.set_encoding(encoding);
  o.set_max_mem(memory);
  o.set_log_errors(false);  // a refused pattern is the caller's error to report
  o.set_never_capture(true);
  return o;
}

// The pattern's characters as Latin-1 bytes; none when one lies past U+00FF.
std::optional<std::string> AsLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 0;
    const int32_t r = gotext::DecodeRune(utf8, i, &len);
    if (r < 0 || r > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(r));
    i += len;
  }
  return out;
}

bool Found(const RE2& re, std::string_view name) {
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re);
}

}  // namespace

struct NamePatterns::Compiled {
  std::vector<std::string> patterns;
  std::vector<std::unique_ptr<const RE2>> utf8;
  // Per pattern, its program for names that are not UTF-8; null when it has none.
  std::vector<std::unique_ptr<const RE2>> latin1;
};

NamePatterns::NamePatterns() = default;

NamePatterns::NamePatterns(std::shared_ptr<const Compiled> compiled)
    : compiled_(std::move(compiled)) {}

base::Result<NamePatterns> NamePatterns::Compile(const std::vector<std::string>& patterns) {
  if (patterns.size() > kMaxPatterns) {
    return base::Error("more than " + std::to_string(kMaxPatterns) + " patterns");
  }
  if (patterns.empty()) return NamePatterns();
  auto compiled = std::make_shared<Compiled>();
  compiled->patterns = patterns;
  const RE2::Options utf8 = ProgramOptions(RE2::Options::EncodingUTF8, kUtf8Memory);
  const RE2::Options latin1 = ProgramOptions(RE2::Options::EncodingLatin1, kLatin1Memory);
  for (const std::string& p : patterns) {
    if (p.size() > kMaxPatternBytes) {
      return base::Error("longer than " + std::to_string(kMaxPatternBytes) + " bytes");
    }
    auto re = std::make_unique<const RE2>(p, utf8);
    if (!re->ok()) return base::Error(re->error());
    std::unique_ptr<const RE2> twin;
    if (auto bytes = AsLatin1(p)) {
      twin = std::make_unique<const RE2>(*bytes, latin1);
      // A pattern UTF-8 takes but Latin-1 does not (\x{100}) keeps to its UTF-8 program.
      if (!twin->ok()) twin.reset();
    }
    compiled->utf8.push_back(std::move(re));
    compiled->latin1.push_back(std::move(twin));
  }
  return NamePatterns(std::move(compiled));
}

bool NamePatterns::Matches(std::string_view name) const {
  if (!compiled_) return false;
  const bool utf8 = gotext::ValidUtf8(name);
  for (size_t i = 0; i < compiled_->utf8.size(); ++i) {
    const RE2* re = compiled_->utf8[i].get();
    if (!utf8 && compiled_->latin1[i]) re = compiled_->latin1[i].get();
    if (Found(*re, name)) return true;
  }
  return false;
}

bool NamePatterns::empty() const {
  return !compiled_ || compiled_->patterns.empty();
}

const std::vector<std::string>& NamePatterns::patterns() const {
  static const std::vector<std::string> kNone;
  return compiled_ ? compiled_->patterns : kNone;
}

}  // namespace utils
