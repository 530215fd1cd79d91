// The generated texts: usage, long usage, manual page, completion scripts and completions.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/app_impl.h"
#include "cli/duration.h"
#include "cli/strconv.h"
#include "gotext/quote.h"
#include "gotext/utf8.h"

namespace cli {
namespace {

// Greedy word wrap: words are kept whole, a line holds as many as fit in `width`.
std::vector<std::string> Wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  std::string line;
  long n = 0;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    long w = static_cast<long>(gotext::CountLeadBytes(word));
    if (n > 0 && n + 1 + w > width) {
      lines.push_back(std::move(line));
      line.clear();
      n = 0;
    }
    if (n > 0) {
      line += ' ';
      ++n;
    }
    line += word;
    n += w;
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Two columns: flag column and help text, the help column after the widest flag column under
// 30 characters; wider flag columns put their help on the next line.
std::string FormatRows(const std::vector<const Flag*>& rows, int width) {
  constexpr size_t kIndent = 2, kPadding = 2, kWide = 30;
  std::vector<std::string> cols;
  size_t s = 0;
  for (const Flag* f : rows) {
    cols.push_back(f->Column());
    if (cols.back().size() > s && cols.back().size() < kWide) s = cols.back().size();
  }
  const std::string indent(kIndent, ' ');
  const std::string offset(s + kPadding, ' ');
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string& col = cols[r];
    auto lines = Wrap(rows[r]->help, width - static_cast<int>(s + kPadding + kIndent));
    out += indent + col;
    if (col.size() < s) out.append(s - col.size(), ' ');
    out.append(kPadding, ' ');
    if (col.size() >= kWide) out += "\n" + indent + offset;
    out += lines[0] + "\n";
    for (size_t k = 1; k < lines.size(); ++k) out += indent + offset + lines[k] + "\n";
  }
  return out;
}

// Roff text: backslashes and minus signs escaped, a leading control character neutralised.
std::string Roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A word for a POSIX shell, in single quotes unless it is plainly safe.
std::string ShellWord(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.' || c == '/' || c == '+')) {
      plain = false;
    }
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A shell function name made from the application name.
std::string FunctionName(std::string_view app) {
  std::string out = "_";
  for (char c : app) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out + "_completion";
}

}  // namespace

std::string Flag::Placeholder() const {
  switch (kind) {
    case Kind::kBool:
      return "";
    case Kind::kString:
      return s_def.empty() ? Upper(name) : gotext::Quote(s_def);
    case Kind::kInt:
      return std::to_string(i_def);
    case Kind::kDuration:
      return FormatDuration(d_def);
  }
  return "";
}

std::string Flag::Column() const {
  std::string col;
  if (short_name != 0) {
    col = std::string("-") + short_name + ", --" + name;
  } else {
    col = "    --" + name;
  }
  if (!IsBool()) col += "=" + Placeholder();
  return col;
}

std::string App::Usage(int width) const {
  std::vector<const Flag*> rows;
  for (const auto& f : impl_->flags) {
    if (!f->hidden) rows.push_back(f.get());
  }
  return "usage: " + impl_->name + " [<flags>]\n\nFlags:\n" + FormatRows(rows, width) + "\n";
}

std::string App::LongUsage(int width) const {
  // The long form lists every flag, the parser's hidden ones included.
  std::vector<const Flag*> rows;
  for (const auto& f : impl_->flags) rows.push_back(f.get());
  return "usage: " + impl_->name + " [<flags>]\n\nFlags:\n" + FormatRows(rows, width) + "\n";
}

std::string App::ManPage() const {
  const std::string& n = impl_->name;
  std::string out;
  out += ".TH " + Roff(Upper(n)) + " 1 \"\" \"\" \"User Commands\"\n";
  out += ".SH NAME\n" + Roff(n);
  if (!impl_->summary.empty()) out += " \\- " + Roff(impl_->summary);
  out += "\n";
  out += ".SH SYNOPSIS\n.B " + Roff(n) + "\n[<flags>]\n";
  out += ".SH OPTIONS\n";
  for (const auto& f : impl_->flags) {
    if (f->hidden) continue;
    out += ".TP\n";
    if (f->short_name != 0) out += "\\fB\\-" + Roff(std::string(1, f->short_name)) + "\\fR, ";
    out += "\\fB\\-\\-" + Roff(f->name) + "\\fR";
    if (!f->IsBool()) out += "=\\fI" + Roff(f->Placeholder()) + "\\fR";
    out += "\n" + Roff(f->help) + "\n";
  }
  return out;
}

std::string App::BashCompletionScript() const {
  const std::string& n = impl_->name;
  const std::string fn = FunctionName(n);
  // The program itself says what may follow; its answers are matched against the current word
  // here as plain text, never expanded by the shell.
  return "# bash completion for " + n + "\n" + "# load with: eval \"$(" + ShellWord(n) +
         " --completion-script-bash)\"\n" + fn +
         "() {\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" line\n"
         "    COMPREPLY=()\n"
         "    while IFS= read -r line; do\n"
         "        [[ -n $line && $line == \"$cur\"* ]] && COMPREPLY+=(\"$line\")\n"
         "    done < <(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:COMP_CWORD}\" "
         "2>/dev/null)\n"
         "    return 0\n"
         "}\n"
         "complete -o default -F " +
         fn + " " + ShellWord(n) + "\n";
}

std::string App::ZshCompletionScript() const {
  const std::string& n = impl_->name;
  const std::string fn = FunctionName(n);
  // The same text serves when sourced and when installed as _<name> in a directory of $fpath:
  // compinit then autoloads it as the function _<name> on the first completion, which must be
  // answered at once.
  return "#compdef " + n + "\n" + "# zsh completion for " + n + "\n" + "# load with: source <(" +
         ShellWord(n) + " --completion-script-zsh), or install it as _" + n +
         " in a directory of $fpath\n" + fn +
         "() {\n"
         "  local -a opts\n"
         "  opts=(\"${(@f)$(\"${words[1]}\" --completion-bash \"${(@)words[2,CURRENT]}\" "
         "2>/dev/null)}\")\n"
         "  opts=(${opts:#})\n"
         "  if (( ${#opts} )); then\n"
         "    compadd -- \"${opts[@]}\"\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n"
         "if [[ ${funcstack[1]} == " +
         ShellWord("_" + n) +
         " ]]; then\n"
         "  " +
         fn +
         " \"$@\"\n"
         "else\n"
         "  if (( ! $+functions[compdef] )); then\n"
         "    autoload -Uz compinit && compinit\n"
         "  fi\n"
         "  compdef " +
         fn + " " + ShellWord(n) +
         "\n"
         "fi\n";
}

std::string App::Completions(const std::vector<std::string>& words) const {
  const std::string cur = words.empty() ? "" : words.back();
  // Only flags can be completed; a value is free text, left to the shell's file completion.
  if (!cur.empty() && cur[0] != '-') return "";
  if (cur.empty() && words.size() >= 2) {
    const std::string& prev = words[words.size() - 2];
    const Flag* f = nullptr;
    if (prev.size() > 2 && prev.compare(0, 2, "--") == 0) {
      f = impl_->Find(prev.substr(2));
    } else if (prev.size() == 2 && prev[0] == '-') {
      f = impl_->FindShort(prev.substr(1));
    }
    if (f && !f->IsBool()) return "";
  }
  std::string out;
  for (const auto& f : impl_->flags) {
    if (f->hidden) continue;
    std::string word = "--" + f->name;
    if (word.compare(0, cur.size(), cur) == 0) out += word + "\n";
  }
  return out;
}

}  // namespace cli
