// How the exporter matches the names of database objects against patterns the user gives: one
// home for it, so that every filter reads a pattern the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace utils {

// Regular expressions matched anywhere in a name (anchors are the user's), in RE2's linear-time
// engine, so that no pattern can make a scrape take exponential time. Cheap to copy (shared,
// immutable), and safe to match from several threads at once.
//
// Names are bytes in the server's encoding. A name that is well-formed UTF-8 (every ASCII name,
// every name on a UTF8 server) is matched as UTF-8 characters: `.` is one character, `(?i)É`
// matches `é`. A name that is not is matched as Latin-1, one character per byte, the pattern's
// characters read as the same code points: `^caf.$` and `^café$` match the LATIN1 name
// "caf\xE9", `\xE9` matches that byte. A pattern that cannot be read so (one holding a character
// past U+00FF, or too large for the smaller budget of its Latin-1 program) matches such a name as
// UTF-8, where each stray byte matches nothing but `\C` while the rest matches as usual.
class NamePatterns {
 public:
  // Bounds on what a configuration may ask for; a pattern's programs (and the matching state RE2
  // caches for them) stay within kPatternMemory together.
  static constexpr size_t kMaxPatterns = 256;
  static constexpr size_t kMaxPatternBytes = 4096;
  static constexpr int64_t kPatternMemory = int64_t{1} << 20;

  // None: matches no name.
  NamePatterns();

  // The patterns compiled; the first one RE2 refuses gives an Error whose message is RE2's
  // reason (such as "missing ): (a"). More than kMaxPatterns patterns, or a pattern longer than
  // kMaxPatternBytes, is refused too.
  static base::Result<NamePatterns> Compile(const std::vector<std::string>& patterns);

  // Whether any pattern matches somewhere in `name` (bytes as they are; a name need not be
  // UTF-8).
  bool Matches(std::string_view name) const;
  bool empty() const;
  const std::vector<std::string>& patterns() const;  // as written

 private:
  struct Compiled;
  explicit NamePatterns(std::shared_ptr<const Compiled> compiled);
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace utils
