// The statements area: what pg_stat_statements holds of the statements that cost the most, read
// without their texts, each chosen entry a series and everything else summed into `other`; the
// texts, when asked for, read apart and only when a chosen entry has none kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "areas/area.h"

namespace areas {

// The `statements:` keys.
struct StatementsOptions {
  bool enabled = false;
  std::chrono::nanoseconds min_interval{0};
  int64_t top = 100;             // entries chosen on each measure
  int64_t query_text_bytes = 0;  // 0: no texts
  bool exclude_own = true;       // leave out the rows of the role the exporter runs as
};

inline constexpr int64_t kMaxStatementsTop = 10000;
// The server keeps texts of any length; a label this long is already more than a page wants.
inline constexpr int64_t kMaxStatementsTextBytes = 1 << 20;

// The area as the exporter's list holds it; the object holds its own copy of `opts`.
std::unique_ptr<const Declared> DeclareStatements(const StatementsOptions& opts);

// `name` as an SQL identifier: in double quotes, those inside doubled.
std::string QuoteIdentifier(std::string_view name);

// `text` cut to at most `bytes` bytes, ending before a UTF-8 character that would not fit whole.
std::string_view CutAtCharacter(std::string_view text, size_t bytes);

// Whether a statement's text may carry a password (the word, in any case).
bool MentionsPassword(std::string_view text);

}  // namespace areas
