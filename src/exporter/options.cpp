/*
 * Builds the service's options from the configuration text, starting from the defaults and
 * changing what the keys present ask for. DecodeOptions parses the text and passes each top-level
 * key to its reader; the web and statements mappings are walked the same way through EachKey. The
 * first refusal comes back as a status and ends the decoding, while unknown keys are passed over.
 * FileOptions adds the steps that depend on where the file lies: it joins relative names to the
 * file's folder and expands the collectors patterns on disk.
 */
#include "exporter/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "cli/strconv.h"
#include "exporter/config_yaml.h"
#include "exporter/file_globs.h"
#include "exporter/option_values.h"
#include "utils/bytesize.h"

namespace exporter {
namespace {

// A byte size such as 64MiB or 100MB, above zero.
base::Status ReadBytes(const std::string& key, const yaml::Node& v, uint64_t& out) {
  if (v.kind != yaml::Node::Kind::kScalar)
    return InvalidValue(key, v, "not a byte size such as 64MiB");
  auto bytes = utils::ParseBytes(v.value);
  if (!bytes.ok()) return InvalidValue(key, v, "not a byte size such as 64MiB");
  // A written zero is refused because in MaxReplyMemory zero already means that the limit follows
  // the latest reply.
  if (*bytes == 0) return InvalidValue(key, v, "must be more than 0 bytes");
  out = *bytes;
  return {};
}

// A file name; null leaves it unset, an empty text is refused.
base::Status ReadFileName(const std::string& key, const yaml::Node& v, std::string& out) {
  if (v.kind == yaml::Node::Kind::kNull) return {};
  if (v.kind != yaml::Node::Kind::kScalar) return InvalidValue(key, v, "must be a file name");
  if (v.value.empty()) return InvalidValue(key, v, "must be a file name");
  out = v.value;
  return {};
}

// `all`, or the databases named (a database named all is written [all]); null: only the
// connected database.
base::Status ReadDatabases(const std::string& key, const yaml::Node& v, PerDatabaseOptions& out) {
  constexpr std::string_view kNotDatabases = "must be all or a list of database names";
  if (v.kind == yaml::Node::Kind::kNull) {
    out.mode = PerDatabaseOptions::Mode::kOff;
    out.names.clear();
    return {};
  }
  if (v.kind == yaml::Node::Kind::kScalar) {
    // The comparison is exact: `All` is refused, and so is a lone name such as `sales`, which has
    // to be written `[sales]`.
    if (v.value != "all") return InvalidValue(key, v, kNotDatabases);
    out.mode = PerDatabaseOptions::Mode::kAll;
    out.names.clear();
    return {};
  }
  if (v.kind != yaml::Node::Kind::kSequence) return InvalidValue(key, v, kNotDatabases);
  // Gathered aside, so a list refused halfway leaves `out` unchanged.
  std::vector<std::string> names;
  // The views point into the nodes' own text, which stays put during the loop; views into `names`
  // could dangle when that vector grows.
  std::set<std::string_view> seen;
  for (const yaml::Node* n : v.children) {
    // Tested before the general kind check, so that an item left blank is told it is empty and not
    // that the list has the wrong form.
    if (n->kind == yaml::Node::Kind::kNull ||
        (n->kind == yaml::Node::Kind::kScalar && n->value.empty())) {
      return InvalidValue(key, *n, "a database name must not be empty");
    }
    if (n->kind != yaml::Node::Kind::kScalar) return InvalidValue(key, *n, kNotDatabases);
    // The name travels in the log-in message, whose texts end at a NUL.
    if (n->value.find('\0') != std::string::npos) {
      return InvalidValue(key, *n, "a database name cannot hold a NUL byte");
    }
    // The first of equal names keeps its place: `[b, a, b]` gives b, a.
    if (seen.insert(n->value).second) names.push_back(n->value);
  }
  out.mode = PerDatabaseOptions::Mode::kList;
  out.names = std::move(names);
  return {};
}

// A list of name patterns; null: none.
base::Status ReadPatterns(const std::string& key, const yaml::Node& v, utils::NamePatterns& out) {
  constexpr std::string_view kNotPatterns = "must be a list of regular expressions";
  if (v.kind == yaml::Node::Kind::kNull) {
    out = utils::NamePatterns();
    return {};
  }
  if (v.kind != yaml::Node::Kind::kSequence) return InvalidValue(key, v, kNotPatterns);
  std::vector<std::string> patterns;
  for (const yaml::Node* n : v.children) {
    if (n->kind != yaml::Node::Kind::kScalar) return InvalidValue(key, *n, kNotPatterns);
    patterns.push_back(n->value);
  }
  // The whole list is compiled at once; only when that fails are the patterns tried singly to find
  // the one to blame.
  auto compiled = utils::NamePatterns::Compile(patterns);
  if (compiled.ok()) {
    out = std::move(*compiled);
    return {};
  }
  // Name the pattern refused: the first refused alone, else the first past the cap.
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto one = utils::NamePatterns::Compile({patterns[i]});
    if (!one.ok()) return InvalidValue(key, *v.children[i], one.error().message);
    // Indexes count from 0, so this is the first pattern beyond the cap: with a cap of 3 it would
    // be patterns[3], the fourth. It is compiled alone first, so a pattern that is itself invalid
    // is reported for that and not for the cap.
    if (i == utils::NamePatterns::kMaxPatterns) {
      return InvalidValue(key, *v.children[i], compiled.error().message);
    }
  }
  // Reached when each pattern compiles alone and the list is within the cap; the refusal then
  // concerns the list as a whole.
  return InvalidValue(key, v, compiled.error().message);
}

// A list of file names or glob patterns; null: none.
base::Status ReadFileList(const std::string& key, const yaml::Node& v,
                          std::vector<std::string>& out) {
  constexpr std::string_view kNotFiles = "must be a list of file names or glob patterns";
  if (v.kind == yaml::Node::Kind::kNull) {
    out.clear();
    return {};
  }
  if (v.kind != yaml::Node::Kind::kSequence) return InvalidValue(key, v, kNotFiles);
  std::vector<std::string> files;
  for (const yaml::Node* n : v.children) {
    if (n->kind != yaml::Node::Kind::kScalar || n->value.empty()) {
      return InvalidValue(key, *n, kNotFiles);
    }
    // File names end at a NUL for the system.
    if (n->value.find('\0') != std::string::npos) {
      return InvalidValue(key, *n, "a file name cannot hold a NUL byte");
    }
    files.push_back(n->value);
  }
  out = std::move(files);
  return {};
}

// Calls `read(key, value)` for each scalar key of a mapping; the first refusal ends it.
template <class Read>
base::Status EachKey(const yaml::Node& map, Read read) {
  // Children alternate between key and value, so pair 0 is children 0 and 1, pair 1 is children 2
  // and 3. The bound keeps k + 1 inside the list. A key written twice is read twice, in document
  // order.
  for (size_t k = 0; k + 1 < map.children.size(); k += 2) {
    const yaml::Node& key = *map.children[k];
    if (key.kind != yaml::Node::Kind::kScalar) continue;
    if (auto st = read(key.value, *map.children[k + 1]); !st.ok()) return st;
  }
  return {};
}

// Values are stored in `web` as they are read, so those before a refused key are already set when
// the error returns; DecodeOptions then drops the whole result.
base::Status ReadWeb(const yaml::Node& v, WebOptions& web) {
  if (yaml::Resolve(v).type == yaml::ScalarType::kNull) return {};  // "web:" with nothing under it
  if (v.kind != yaml::Node::Kind::kMapping)
    return InvalidValue("web", v, "must be a mapping of keys");
  return EachKey(v, [&](const std::string& key, const yaml::Node& value) -> base::Status {
    // Errors name the key by its full path, such as web.idle_timeout.
    const std::string name = "web." + key;
    if (key == "read_header_timeout") return ReadDuration(name, value, web.ReadHeaderTimeout);
    if (key == "idle_timeout") return ReadDuration(name, value, web.IdleTimeout);
    if (key == "write_timeout") return ReadDuration(name, value, web.WriteTimeout);
    if (key == "max_connections") {
      return ReadCount(name, value, web.MaxConnections, kMaxWebConnections);
    }
    if (key == "config_file") return ReadFileName(name, value, web.ConfigFile);
    if (key == "max_reply_memory") return ReadBytes(name, value, web.MaxReplyMemory);
    return {};
  });
}

base::Status ReadStatements(const yaml::Node& v, areas::StatementsOptions& out) {
  if (yaml::Resolve(v).type == yaml::ScalarType::kNull) return {};  // "statements:" alone
  if (v.kind != yaml::Node::Kind::kMapping) {
    return InvalidValue("statements", v, "must be a mapping of keys");
  }
  return EachKey(v, [&](const std::string& key, const yaml::Node& value) -> base::Status {
    const std::string name = "statements." + key;
    if (key == "enabled") return ReadBool(name, value, out.enabled);
    if (key == "min_interval") {
      return ReadDuration(name, value, out.min_interval, /*zero_allowed=*/true);
    }
    if (key == "top") return ReadCount(name, value, out.top, areas::kMaxStatementsTop);
    if (key == "query_text_bytes") {
      // The last argument lowers the least value to 0, where `top` keeps ReadCount's default of 1.
      return ReadCount(name, value, out.query_text_bytes, areas::kMaxStatementsTextBytes, 0);
    }
    if (key == "exclude_own") return ReadBool(name, value, out.exclude_own);
    return {};
  });
}

// `name` as a file beside the configuration file at `config_path`, when it is relative.
std::string Beside(const std::string& config_path, const std::string& name, bool pattern = false) {
  // With the configuration at /etc/app/main.yml, `tls.yml` becomes /etc/app/tls.yml. A
  // configuration path without a slash leaves the name as it is, relative to the working
  // directory.
  const auto slash = config_path.rfind('/');
  if (name.empty() || name[0] == '/' || slash == std::string::npos) return name;
  const std::string folder = config_path.substr(0, slash + 1);
  return (pattern ? EscapeGlob(folder) : folder) + name;
}

// Replaces the names and patterns of `files` with the files they name: a name must exist, a
// pattern must match at least one file; each file is kept once, where it first came.
base::Status ExpandFiles(const std::string& key, const std::string& config_path,
                         std::vector<std::string>& files) {
  // `files` is replaced only once every entry has been expanded, so an error leaves it as written.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& given : files) {
    std::vector<std::string> named;
    // The test looks at the entry as written, not at the joined path; otherwise a `[` in the
    // configuration's folder would turn a plain name into a pattern.
    if (IsGlobPattern(given)) {
      const std::string pattern = Beside(config_path, given, /*pattern=*/true);
      auto matched = MatchFiles(pattern);
      if (!matched.ok()) return InvalidValue(key, given, matched.error().message);
      if (matched->empty()) return InvalidValue(key, given, "no file matches " + pattern);
      named = std::move(*matched);
    } else {
      std::string file = Beside(config_path, given);
      struct stat st;
      if (::stat(file.c_str(), &st) != 0) {
        return InvalidValue(key, given, cli::PathError("stat", file, errno));
      }
      named.push_back(std::move(file));
    }
    for (std::string& file : named) {
      // Repeats are skipped before the cap is checked, so a file named by both a pattern and a
      // plain entry counts once. Paths are compared as text.
      if (!seen.insert(file).second) continue;
      // With the cap at 1000, the 1000th distinct file finds 999 in `out` and is added; the 1001st
      // is refused, and the error names the entry that brought it.
      if (out.size() == kMaxCollectorFiles) {
        return InvalidValue(key, given,
                            "more than " + std::to_string(kMaxCollectorFiles) + " files in all");
      }
      out.push_back(std::move(file));
    }
  }
  files = std::move(out);
  return {};
}

}  // namespace

base::Result<ServiceOptions> DecodeOptions(std::string_view yaml_text) {
  ServiceOptions out;
  auto doc = yaml::Parse(yaml_text);
  // An empty text and one whose top level is not a mapping give the defaults too. The order
  // matters: the document may be used only after ok(), and its root only after present().
  if (!doc.ok() || !doc->present() || doc->root()->kind != yaml::Node::Kind::kMapping) return out;
  auto st = EachKey(*doc->root(), [&](const std::string& key, const yaml::Node& v) {
    if (key == "scrape_timeout") return ReadDuration(key, v, out.ScrapeTimeout);
    if (key == "db_max_connections") {
      return ReadCount(key, v, out.DbMaxConnections, kMaxDbConnections);
    }
    if (key == "exporter_metrics") return ReadBool(key, v, out.ExporterMetrics);
    if (key == "extended_areas") return ReadBool(key, v, out.ExtendedAreas);
    if (key == "return_memory_after") {
      return ReadDuration(key, v, out.ReturnMemoryAfter, /*zero_allowed=*/true);
    }
    if (key == "web") return ReadWeb(v, out.Web);
    // The three per_database keys fill separate fields of PerDatabase, so they may come in any
    // order and none undoes another.
    if (key == "per_database") return ReadDatabases(key, v, out.PerDatabase);
    if (key == "per_database_exclude") return ReadPatterns(key, v, out.PerDatabase.exclude);
    if (key == "per_database_limit") {
      return ReadCount(key, v, out.PerDatabase.limit, kMaxPerDatabaseLimit);
    }
    if (key == "collectors") return ReadFileList(key, v, out.CollectorFiles);
    if (key == "statements") return ReadStatements(v, out.Statements);
    // The type is spelled out because this lambda's return type is deduced, which a bare `{}` does
    // not allow.
    return base::Status();
  });
  // The partly filled `out` is dropped here, so callers get either complete options or an error.
  if (!st.ok()) return st.error();
  return out;
}

base::Result<ServiceOptions> FileOptions(const std::string& path,
                                         const base::Result<std::string>& text) {
  if (!text.ok()) return ServiceOptions{};
  auto options = DecodeOptions(*text);
  if (!options.ok()) return options;
  std::string& web_file = options->Web.ConfigFile;
  // The name is only joined to the folder; unlike the collectors files, it is not looked up on
  // disk here. The empty name stays empty, which means plain HTTP.
  if (!web_file.empty()) web_file = Beside(path, web_file);
  if (auto st = ExpandFiles("collectors", path, options->CollectorFiles); !st.ok()) {
    return st.error();
  }
  return options;
}

}  // namespace exporter
