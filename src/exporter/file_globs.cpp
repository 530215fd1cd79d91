/*
 * Tells glob patterns from plain names, escapes text for use inside a pattern, and lists the files
 * a pattern matches. An escaped text still contains its pattern characters, so IsGlobPattern has
 * to be asked about a name before EscapeGlob is applied to it.
 */
#include "exporter/file_globs.h"

#include <glob.h>

namespace exporter {
namespace {

constexpr std::string_view kPatternChars = "*?[";

// Frees what glob(3) gave when it goes out of scope.
class GlobResult {
 public:
  GlobResult() = default;
  ~GlobResult() { ::globfree(&g_); }
  // A copy would free the same path list twice.
  GlobResult(const GlobResult&) = delete;
  GlobResult& operator=(const GlobResult&) = delete;
  glob_t* get() { return &g_; }

 private:
  glob_t g_{};
};

}  // namespace

bool IsGlobPattern(std::string_view text) {
  return text.find_first_of(kPatternChars) != std::string_view::npos;
}

std::string EscapeGlob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // glob takes a backslash as an escape, so it needs one itself: `a\b*` becomes `a\\b\*`.
    if (c == '\\' || kPatternChars.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::vector<std::string>> MatchFiles(const std::string& pattern) {
  GlobResult g;
  // Sorted (no GLOB_NOSORT), and a pattern that matches nothing gives nothing (no GLOB_NOCHECK).
  const int rc = ::glob(pattern.c_str(), 0, nullptr, g.get());
  if (rc == GLOB_NOMATCH) return std::vector<std::string>{};
  if (rc == GLOB_NOSPACE) return base::Error("glob " + pattern + ": out of memory");
  if (rc != 0) return base::Error("glob " + pattern + ": read error");
  std::vector<std::string> out;
  out.reserve(g.get()->gl_pathc);
  // The strings are copied because `g` frees the path list on return.
  for (size_t i = 0; i < g.get()->gl_pathc; ++i) out.emplace_back(g.get()->gl_pathv[i]);
  return out;
}

}  // namespace exporter
