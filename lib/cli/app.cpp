#include "cli/app.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "cli/app_impl.h"
#include "cli/duration.h"
#include "cli/strconv.h"
#include "gotext/quote.h"
#include "gotext/utf8.h"

namespace cli {
namespace {

// One argument waiting to be read. Lines of an argument file are not expanded again, and the
// text after "=" of a long flag is never a flag or a file reference.
struct Item {
  // Only a kArg item may name an argument file. A kFile item is still read as a flag or a value,
  // while Run refuses a kAttached item whatever it looks like.
  enum class Source { kArg, kFile, kAttached };
  std::string text;
  Source source = Source::kArg;
};

// A flag as matched on the command line; the value is applied once the whole line is read.
struct Match {
  Flag* flag;
  std::string value;  // "true"/"false" for booleans
};

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Reads an argument file: one argument per line ("\n" or "\r\n"), lines starting with "#" left
// out. The error is the message for the user.
base::Result<std::vector<std::string>> ReadArgsFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error("failed to open arguments file " + gotext::Quote(path) + ": " +
                       PathError("open", path, errno));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Error("failed to read arguments from " + gotext::Quote(path) + ": " +
                         PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string::npos ? data.size() : nl;
    std::string line = data.substr(pos, end - pos);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (!StartsWith(line, "#")) lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

Outcome Error(const std::string& app, const std::string& message) {
  Outcome o;
  o.exit_code = 1;
  o.stream = Outcome::Stream::kStderr;
  o.text = app + ": error: " + message + ", try --help\n";
  return o;
}

// The exit status is 0 for either stream, so help written to standard error still counts as
// success.
Outcome Output(Outcome::Stream stream, std::string text) {
  Outcome o;
  o.exit_code = 0;
  o.stream = stream;
  o.text = std::move(text);
  return o;
}

// The flag reader: reads the arguments one by one, expanding argument files as they come.
class Reader {
 public:
  Reader(const App::Impl& app, const std::vector<std::string>& args) : app_(app) {
    for (const auto& a : args) items_.push_back({a, Item::Source::kArg});
  }

  // Reads to the end or to the first error; the error message, if any, is returned.
  std::optional<std::string> Run(std::vector<Match>& matches) {
    while (true) {
      // Expansion comes before the test for an empty queue, because a file without lines may leave
      // nothing to read.
      if (auto err = Expand()) return err;
      if (items_.empty()) return std::nullopt;
      // Moved out of the queue, so that the text stays valid while Long and Short take items from
      // the queue or put new ones in.
      Item item = std::move(items_.front());
      items_.pop_front();
      const std::string& a = item.text;
      // There are no positional arguments: "--" itself is accepted, but anything after it is
      // refused, as is a lone "-".
      if (args_only_ || item.source == Item::Source::kAttached) {
        return "unexpected argument '" + a + "'";
      }
      if (a == "--") {
        args_only_ = true;
      } else if (StartsWith(a, "--")) {
        if (auto err = Long(a, matches)) return err;
      } else if (a.size() > 1 && a[0] == '-') {
        if (auto err = Short(a, matches)) return err;
      } else {
        return "unexpected argument '" + a + "'";
      }
    }
  }

 private:
  // Replaces a leading "@file" argument by the file's lines.
  std::optional<std::string> Expand() {
    if (args_only_ || items_.empty()) return std::nullopt;
    const Item& front = items_.front();
    if (front.source != Item::Source::kArg || !StartsWith(front.text, "@")) return std::nullopt;
    std::string path = front.text.substr(1);
    if (path.empty()) return "expected @ file to expand arguments from";
    auto lines = ReadArgsFile(path);
    if (!lines.ok()) return lines.error().message;
    items_.pop_front();
    // Pushed in reverse so that the first line ends up in front: lines a and b before a waiting c
    // are read as a, b, c.
    for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
      items_.push_front({std::move(*it), Item::Source::kFile});
    }
    return std::nullopt;
  }

  // The value argument of a non-boolean flag; none when the next argument is missing or a flag.
  std::optional<std::string> TakeValue(std::string* err) {
    // Expanding here lets a value come from a file: in "--name @f" the first line of f becomes the
    // value. A failure goes into `err`, which tells it apart from a value that is merely absent.
    if (auto e = Expand()) {
      *err = *e;
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    const Item& next = items_.front();
    // A lone "-" and an empty text are accepted as values, but "-5" looks like a flag and is not.
    // A negative number therefore has to be written "--n=-5".
    if (next.source != Item::Source::kAttached &&
        (next.text == "--" || (next.text.size() > 1 && next.text[0] == '-'))) {
      return std::nullopt;
    }
    std::string v = std::move(items_.front().text);
    items_.pop_front();
    return v;
  }

  std::optional<std::string> Long(const std::string& a, std::vector<Match>& matches) {
    std::string body = a.substr(2);
    std::optional<std::string> attached;
    // Split at the first "=", so "--a=b=c" gives flag a the value "b=c". The value is copied out
    // before `body` is cut down to the name.
    if (auto eq = body.find('='); eq != std::string::npos) {
      attached = body.substr(eq + 1);
      body.resize(eq);
    }
    const std::string token = "--" + body;
    bool invert = false;
    Flag* flag = app_.Find(body);
    // Tried only when the full name is unknown, so a flag whose own name starts with "no-" takes
    // precedence over the negation of another.
    if (!flag && StartsWith(body, "no-")) {
      flag = app_.Find(body.substr(3));
      invert = flag != nullptr;
    }
    // Only booleans can be negated; "--no-" before the name of any other flag is reported as
    // unknown, with the prefix in the message.
    if (!flag || (invert && !flag->IsBool())) return "unknown long flag '" + token + "'";
    if (flag->IsBool()) {
      // Recorded before the attached text is refused, so "--help=x" still prints the help:
      // Evaluate looks at the matches before the error.
      matches.push_back({flag, invert ? "false" : "true"});
      // A boolean takes no value: what followed "=" stands on its own (and is refused).
      if (attached) items_.push_front({*attached, Item::Source::kAttached});
      return std::nullopt;
    }
    if (attached) {
      matches.push_back({flag, *attached});
      return std::nullopt;
    }
    std::string err;
    auto v = TakeValue(&err);
    if (!err.empty()) return err;
    if (!v) return "expected argument for flag '" + token + "'";
    matches.push_back({flag, std::move(*v)});
    return std::nullopt;
  }

  std::optional<std::string> Short(const std::string& a, std::vector<Match>& matches) {
    std::string_view rest = std::string_view(a).substr(1);
    while (!rest.empty()) {
      size_t n = gotext::AnnouncedLength(rest);  // one UTF-8 letter
      std::string letter(rest.substr(0, n));
      rest.remove_prefix(n);
      const std::string token = "-" + letter;
      Flag* flag = app_.FindShort(letter);
      if (!flag) return "unknown short flag '" + token + "'";
      if (flag->IsBool()) {
        matches.push_back({flag, "true"});
        continue;  // more short flags may follow in the same argument
      }
      if (!rest.empty()) {
        matches.push_back({flag, std::string(rest)});
        return std::nullopt;
      }
      std::string err;
      auto v = TakeValue(&err);
      if (!err.empty()) return err;
      if (!v) return "expected argument for flag '" + token + "'";
      matches.push_back({flag, std::move(*v)});
      return std::nullopt;
    }
    return std::nullopt;
  }

  const App::Impl& app_;
  std::deque<Item> items_;
  bool args_only_ = false;
};

// Returns the message of a failed conversion, in which case the field keeps what it held. Booleans
// need no check, since the Reader produces only "true" and "false" for them.
std::optional<std::string> Apply(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Flag::Kind::kBool:
      f.b = value == "true";
      break;
    case Flag::Kind::kString:
      f.s = value;
      break;
    case Flag::Kind::kInt: {
      auto v = ParseTruncatedInt(value);
      if (!v.ok()) return v.error().message;
      f.i = *v;
      break;
    }
    case Flag::Kind::kDuration: {
      auto v = ParseDuration(value);
      if (!v.ok()) return v.error().message;
      f.d = *v;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

// Booleans have no default of their own and go back to false.
void Flag::Reset() {
  b = false;
  s = s_def;
  i = i_def;
  d = d_def;
}

Flag* App::Impl::Find(std::string_view long_name) const {
  for (const auto& f : flags) {
    if (f->name == long_name) return f.get();
  }
  return nullptr;
}

Flag* App::Impl::FindShort(std::string_view letter) const {
  // Short names are single bytes, so a letter of two or more UTF-8 bytes matches no flag.
  if (letter.size() != 1) return nullptr;
  for (const auto& f : flags) {
    // Zero marks a flag without a short form; a zero byte read from an argument file must not
    // match it.
    if (f->short_name != 0 && f->short_name == letter[0]) return f.get();
  }
  return nullptr;
}

Flag& App::Impl::Add(std::string flag_name, std::string help, char short_name, Flag::Kind kind) {
  // Both names are checked before anything is added, which is what lets Find and FindShort stop at
  // the first hit.
  if (Find(flag_name) || (short_name != 0 && FindShort(std::string_view(&short_name, 1)))) {
    // A definition mistake in the program itself, not a user error.
    std::fprintf(stderr, "flag %s defined twice\n", flag_name.c_str());
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->name = std::move(flag_name);
  f->help = std::move(help);
  f->short_name = short_name;
  f->kind = kind;
  flags.push_back(std::move(f));
  return *flags.back();
}

App::App(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  struct Own {
    const char* name;
    const char* help;
    bool hidden;
    Flag::Output output;
  };
  const Own own[] = {
      {"help", "Show context-sensitive help (also try --help-long and --help-man).", false,
       Flag::Output::kHelp},
      {"help-long", "Generate long help.", true, Flag::Output::kHelpLong},
      {"help-man", "Generate a man page.", true, Flag::Output::kHelpMan},
      {"completion-bash", "Output possible completions for the given args.", true,
       Flag::Output::kCompletionBash},
      {"completion-script-bash", "Generate completion script for bash.", true,
       Flag::Output::kScriptBash},
      {"completion-script-zsh", "Generate completion script for ZSH.", true,
       Flag::Output::kScriptZsh},
  };
  // Defined in the constructor, so these flags come before the program's own in the list, and a
  // program that defines one of their names again aborts in Add.
  for (const auto& o : own) {
    Flag& f = impl_->Add(o.name, o.help, 0, Flag::Kind::kBool);
    f.hidden = o.hidden;
    f.output = o.output;
  }
}

App::~App() = default;

std::string* App::String(std::string name, std::string help, std::string def, char short_name) {
  Flag& f = impl_->Add(std::move(name), std::move(help), short_name, Flag::Kind::kString);
  f.s_def = std::move(def);
  // Copies the default into the live value, so the returned pointer reads correctly even before a
  // parse. It has to follow the assignment of the default.
  f.Reset();
  return &f.s;
}

bool* App::Bool(std::string name, std::string help, char short_name) {
  Flag& f = impl_->Add(std::move(name), std::move(help), short_name, Flag::Kind::kBool);
  return &f.b;
}

int64_t* App::Int(std::string name, std::string help, int64_t def, char short_name) {
  Flag& f = impl_->Add(std::move(name), std::move(help), short_name, Flag::Kind::kInt);
  f.i_def = def;
  f.Reset();
  return &f.i;
}

std::chrono::nanoseconds* App::Duration(std::string name, std::string help,
                                        std::chrono::nanoseconds def, char short_name) {
  Flag& f = impl_->Add(std::move(name), std::move(help), short_name, Flag::Kind::kDuration);
  f.d_def = def;
  f.Reset();
  return &f.d;
}

void App::SetShort(std::string_view name, char short_name) {
  Flag* f = impl_->Find(name);
  Flag* other = impl_->FindShort(std::string_view(&short_name, 1));
  // Giving a flag the short form it already has is accepted. Zero removes the short form, as
  // FindShort never finds an owner for it.
  if (!f || (other && other != f)) {
    std::fprintf(stderr, "cannot give flag %.*s the short form %c\n", static_cast<int>(name.size()),
                 name.data(), short_name);
    std::abort();
  }
  f->short_name = short_name;
}

void App::SetSummary(std::string summary) {
  impl_->summary = std::move(summary);
}

const std::string& App::name() const {
  return impl_->name;
}
bool App::parsed() const {
  return impl_->parsed;
}

Outcome App::Evaluate(const std::vector<std::string>& args) {
  // The default Outcome has exit code -1, which tells the caller to go on with the values already
  // set.
  if (impl_->parsed) return {};

  // Completion mode: the shell asks what may follow; nothing else on the line counts.
  for (size_t k = 0; k < args.size() && args[k] != "--"; ++k) {
    if (args[k] == "--completion-bash") {
      std::vector<std::string> words(args.begin(), args.end());
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(k));
      return Output(Outcome::Stream::kStdout, Completions(words));
    }
  }

  std::vector<Match> matches;
  Reader reader(*impl_, args);
  // The error is held back, as `matches` still contains what was read before it. "--help --bogus"
  // therefore prints the help, while "--bogus --help" reports the unknown flag.
  std::optional<std::string> err = reader.Run(matches);

  // A generated output given before any mistake wins over it.
  for (const Match& m : matches) {
    // Matches are in command-line order, so the first requested output wins. A negated one such as
    // "--no-help" has the value "false" and is passed over.
    if (m.flag->output == Flag::Output::kNone || m.value != "true") continue;
    const int width = OutputWidth();
    switch (m.flag->output) {
      case Flag::Output::kHelp:
        return Output(Outcome::Stream::kStderr, Usage(width));
      case Flag::Output::kHelpLong:
        return Output(Outcome::Stream::kStdout, LongUsage(width));
      case Flag::Output::kHelpMan:
        return Output(Outcome::Stream::kStdout, ManPage());
      case Flag::Output::kScriptBash:
        return Output(Outcome::Stream::kStdout, BashCompletionScript());
      case Flag::Output::kScriptZsh:
        return Output(Outcome::Stream::kStdout, ZshCompletionScript());
      // Reached when the flag comes from an argument file, which the scan above does not see; it
      // is then applied like a plain boolean.
      case Flag::Output::kCompletionBash:
      case Flag::Output::kNone:
        break;
    }
  }
  if (err) return Error(impl_->name, *err);

  for (auto& f : impl_->flags) f->Reset();
  std::set<const Flag*> seen;
  for (const Match& m : matches) {
    // Compared by flag and not by spelling, so a long and a short form of one flag, or "--x" with
    // "--no-x", count as a repeat.
    if (!seen.insert(m.flag).second) {
      for (auto& f : impl_->flags) f->Reset();
      return Error(impl_->name, "flag '" + m.flag->name + "' cannot be repeated");
    }
    if (auto e = Apply(*m.flag, m.value)) {
      // Earlier matches may already have been written, so all flags are reset and no half-applied
      // line remains.
      for (auto& f : impl_->flags) f->Reset();
      return Error(impl_->name, *e);
    }
  }
  // Set only on success, so after an error Evaluate can be called again with other arguments.
  impl_->parsed = true;
  return {};
}

void App::Parse(const std::vector<std::string>& args) {
  Outcome o = Evaluate(args);
  if (!o.Ends()) return;
  std::FILE* out = o.stream == Outcome::Stream::kStdout ? stdout : stderr;
  std::fwrite(o.text.data(), 1, o.text.size(), out);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(o.exit_code);
}

int OutputWidth() {
  if (const char* cols = std::getenv("COLUMNS"); cols && *cols) {
    // Numeric in the usual sense: an optional sign and decimal digits only.
    std::string_view s(cols);
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // A sign alone is not a number. "+120" gives 120, while "80x" or " 80" is ignored and the
    // terminal is asked instead.
    bool numeric = i < s.size();
    long long v = 0;
    for (size_t k = i; k < s.size() && numeric; ++k) {
      if (s[k] < '0' || s[k] > '9' || v > 1000000000) {
        numeric = false;
      } else {
        v = v * 10 + (s[k] - '0');
      }
    }
    if (numeric) return static_cast<int>(s[0] == '-' ? -v : v);
  }
  winsize ws{};
  // A terminal may report zero columns when its size is unknown; that counts as no answer and
  // leads to 80.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Trailing slashes are ignored, though one is kept for the root: "/usr/bin/x//" gives "x", "///"
// gives "/" and an empty path gives ".".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace cli
