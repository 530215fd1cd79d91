/*
 * Turns two texts into maps keyed by family name so that tests can hold one against the other: the
 * golden list, with five tab-separated fields a line, and a text metrics page. ParseFamilies
 * passes each line through CheckLine before storing it; ParsePage goes through the page once and
 * attaches samples to the family of the last TYPE line. The first bad line ends either parse with
 * an error that gives its number, counted from 1.
 */
#include "support/golden_families.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "expo/names.h"
#include "rig/process.h"

namespace golden {
namespace {

// A list line with this as its help gives a Family without help; an empty field is refused
// instead, so a missing text has to be marked on purpose.
constexpr std::string_view kUnsettledHelp = "?";
constexpr std::array<std::string_view, 5> kTypes = {"counter", "gauge", "histogram", "summary",
                                                    "untyped"};

// Keeps empty pieces: "a,,b" gives three, and a text that ends in `sep` gives an empty last one.
// CheckLine's field count and ParsePage's test for the final newline depend on that.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t at = s.find(sep, from);
    out.emplace_back(s.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// What is wrong with one family line, or "" when nothing is.
std::string CheckLine(const std::vector<std::string>& f, const FamilyMap& seen) {
  // Has to come first, as the checks below index up to f[4].
  if (f.size() != 5) return fmt::format("{} fields where five are due", f.size());
  if (f[0].empty()) return "no area";
  if (!expo::IsValidMetricName(f[1])) return fmt::format("invalid family name \"{}\"", f[1]);
  // `seen` holds the earlier lines only, because ParseFamilies adds a family after its line has
  // passed.
  if (seen.count(f[1]) != 0) return fmt::format("family {} listed twice", f[1]);
  if (std::find(kTypes.begin(), kTypes.end(), f[2]) == kTypes.end()) {
    return fmt::format("unknown type \"{}\"", f[2]);
  }
  std::set<std::string> labels;
  for (const std::string& l : Split(f[3], ',')) {
    if (!expo::IsValidLabelName(l)) return fmt::format("invalid label name \"{}\"", l);
    if (!labels.insert(l).second) return fmt::format("label {} listed twice", l);
  }
  if (f[4].empty()) {
    return fmt::format("no help text (\"{}\" where none is settled)", kUnsettledHelp);
  }
  return "";
}

// Undoes the text format's escapes of a HELP text: backslash-backslash and backslash-n.
base::Result<std::string> UnescapeHelp(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the escaped character, and the loop's own increment then passes it. Taking pairs
    // from left to right keeps an escaped backslash followed by `n` as a backslash and an n, not a
    // newline.
    if (++i == s.size()) return base::Error("a HELP text ends in a lone backslash");
    if (s[i] == '\\') {
      out += '\\';
    } else if (s[i] == 'n') {
      out += '\n';
    } else {
      return base::Error(fmt::format("unknown escape \\{} in a HELP text", s[i]));
    }
  }
  return out;
}

// The label names of one sample's `{...}`, which starts at `s[0]`; `s` is left after the `}`.
base::Result<std::vector<std::string>> LabelNames(std::string_view& s) {
  std::vector<std::string> names;
  // Drops the `{` unchecked, so the caller must have seen it. From `{a="x",b="y"} 1` the names are
  // a and b, and ` 1` is left in `s`.
  s.remove_prefix(1);
  while (!s.empty() && s[0] != '}') {
    const size_t eq = s.find("=\"");
    if (eq == std::string_view::npos) return base::Error("a label without =\"");
    names.emplace_back(s.substr(0, eq));
    size_t i = eq + 2;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    // The scan takes a backslash and the character after it as one step, so an escaped quote does
    // not end the value. A backslash at the very end moves `i` past the size, hence `>=`.
    if (i >= s.size()) return base::Error("a label value without its closing quote");
    s.remove_prefix(i + 1);
    if (!s.empty() && s[0] == ',') {
      // A comma directly before the `}` is accepted, since the loop condition then ends the list.
      s.remove_prefix(1);
    } else if (s.empty() || s[0] != '}') {
      return base::Error("labels without a closing brace");
    }
  }
  if (s.empty()) return base::Error("labels without a closing brace");
  s.remove_prefix(1);
  return names;
}

}  // namespace

base::Result<FamilyMap> ParseFamilies(std::string_view text, std::string_view origin) {
  FamilyMap out;
  const std::vector<std::string> lines = Split(text, '\n');
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    // Skipped lines still count in `n`, so errors give the line as an editor shows it.
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      return base::Error(fmt::format("{}:{}: {}", origin, n + 1, why));
    };
    // A carriage return would otherwise stay at the end of the help text and make it differ
    // invisibly.
    if (line.find('\r') != std::string::npos) return fail("a carriage return");
    const std::vector<std::string> f = Split(line, '\t');
    const std::string why = CheckLine(f, out);
    if (!why.empty()) return fail(why);
    Family fam{f[0], f[2], Split(f[3], ','), std::nullopt};
    if (f[4] != kUnsettledHelp) fam.help = f[4];
    out.emplace(f[1], std::move(fam));
  }
  // A file of nothing but comments is an error, not a list without families.
  if (out.empty()) return base::Error(fmt::format("{}: no family", origin));
  return out;
}

std::string FamiliesPath() {
  return VX_GOLDEN_FAMILIES;
}

const FamilyMap& Families() {
  // The result is kept even when it is an error. The failure is added outside this initializer, so
  // every test that calls here fails, not just the first.
  static const base::Result<FamilyMap> read = [] {
    const std::string path = FamiliesPath();
    const std::string text = rig::ReadFile(path);
    if (text.empty()) return base::Result<FamilyMap>(base::Error(path + ": empty or unreadable"));
    return ParseFamilies(text, path);
  }();
  static const FamilyMap none;
  if (!read.ok()) {
    ADD_FAILURE() << read.error().message;
    return none;
  }
  return read.value();
}

base::Result<PageFamilies> ParsePage(std::string_view body) {
  PageFamilies out;
  std::map<std::string, std::string> helps;
  std::string current;  // the family of the last TYPE line
  const std::vector<std::string> lines = Split(body, '\n');
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    auto fail = [&](const std::string& why) {
      return base::Error(fmt::format("page line {}: {}: {}", n + 1, why, line));
    };
    if (line.empty()) {
      // The newline that ends the page leaves one empty last piece from Split; an empty line
      // anywhere else is refused.
      if (n + 1 != lines.size()) return fail("an empty line");
      continue;
    }
    if (line[0] == '#') {
      // Both marks are seven characters long, blank included.
      const std::string_view mark = line.substr(0, 7);
      if (mark != "# HELP " && mark != "# TYPE ")
        return fail("a comment that is neither HELP nor TYPE");
      const std::string_view rest = line.substr(mark.size());
      const size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) return fail("a comment without its text");
      const std::string name(rest.substr(0, blank));
      if (mark == "# HELP ") {
        auto help = UnescapeHelp(rest.substr(blank + 1));
        if (!help.ok()) return fail(help.error().message);
        if (!helps.emplace(name, std::move(help).value()).second) return fail("a second HELP");
      } else {
        PageFamily fam;
        fam.type = rest.substr(blank + 1);
        // The help is looked up when the TYPE line comes, so a HELP line after it does not reach
        // the family.
        if (auto h = helps.find(name); h != helps.end()) fam.help = h->second;
        if (!out.emplace(name, std::move(fam)).second) return fail("a second TYPE");
        current = name;
      }
      continue;
    }
    const size_t end = line.find_first_of("{ ");
    // The name is compared whole: a sample of `foo_bar` under the TYPE of `foo` is refused.
    if (end == std::string_view::npos || line.substr(0, end) != current) {
      return fail("a sample not of the family before it");
    }
    std::string_view rest = line.substr(end);
    std::vector<std::string> names;
    if (rest[0] == '{') {
      auto labels = LabelNames(rest);
      if (!labels.ok()) return fail(labels.error().message);
      names = std::move(labels).value();
    }
    // LabelNames may have used up the whole line, so the size is tested before the blank. The
    // value itself is not parsed.
    if (rest.size() < 2 || rest[0] != ' ') return fail("a sample without its value");
    // A sample without labels adds an empty list, so the number of entries is the number of
    // samples.
    out[current].sample_labels.push_back(std::move(names));
  }
  return out;
}

}  // namespace golden
