#include "exporter/options.h"

#include <set>

#include "exporter/config_yaml.h"
#include "gotext/quote.h"
#include "utils/bytesize.h"

namespace exporter {
namespace {

base::Error Invalid(std::string_view key, const yaml::Node& v, std::string_view reason) {
  return base::Error("invalid value " + gotext::Quote(v.value) + " for key " + std::string(key) +
                     ": " + std::string(reason));
}

// Decodes one value with the configuration's own typed rules; false when they refuse it.
template <class T, class Decode>
bool DecodeWith(const yaml::Node& v, T& out, Decode decode) {
  if (v.kind != yaml::Node::Kind::kScalar) return false;
  yaml::Decoder d;
  T value = out;
  decode(d, v, value);
  if (!d.Result().ok()) return false;
  out = value;
  return true;
}

// The value readers: each checks one kind of value and names the key when refusing it.
base::Status ReadDuration(const std::string& key, const yaml::Node& v,
                          std::chrono::nanoseconds& out, bool zero_allowed = false) {
  auto decode = [](yaml::Decoder& d, const yaml::Node& n, std::chrono::nanoseconds& o) {
    d.Duration(n, o);
  };
  if (!DecodeWith(v, out, decode)) {
    return Invalid(key, v, "not a duration such as 10s, 1m30s or 2m");
  }
  if (zero_allowed && out == std::chrono::nanoseconds::zero()) return {};
  if (out <= std::chrono::nanoseconds::zero()) {
    return Invalid(key, v, zero_allowed ? "must not be negative" : "must be longer than 0s");
  }
  return {};
}

base::Status ReadCount(const std::string& key, const yaml::Node& v, int64_t& out, int64_t most) {
  auto decode = [](yaml::Decoder& d, const yaml::Node& n, int64_t& o) { d.Int(n, o); };
  // Whole numbers only: the integer decoding would also take 2.5 as 2.
  if (yaml::Resolve(v).type != yaml::ScalarType::kInt || !DecodeWith(v, out, decode)) {
    return Invalid(key, v, "not a whole number");
  }
  if (out < 1 || out > most) {
    return Invalid(key, v, "must be between 1 and " + std::to_string(most));
  }
  return {};
}

// A byte size such as 64MiB or 100MB, above zero.
base::Status ReadBytes(const std::string& key, const yaml::Node& v, uint64_t& out) {
  if (v.kind != yaml::Node::Kind::kScalar) return Invalid(key, v, "not a byte size such as 64MiB");
  auto bytes = utils::ParseBytes(v.value);
  if (!bytes.ok()) return Invalid(key, v, "not a byte size such as 64MiB");
  if (*bytes == 0) return Invalid(key, v, "must be more than 0 bytes");
  out = *bytes;
  return {};
}

base::Status ReadBool(const std::string& key, const yaml::Node& v, bool& out) {
  auto decode = [](yaml::Decoder& d, const yaml::Node& n, bool& o) { d.Bool(n, o); };
  if (!DecodeWith(v, out, decode)) return Invalid(key, v, "must be true or false");
  return {};
}

// A file name; null leaves it unset, an empty text is refused.
base::Status ReadFileName(const std::string& key, const yaml::Node& v, std::string& out) {
  if (v.kind == yaml::Node::Kind::kNull) return {};
  if (v.kind != yaml::Node::Kind::kScalar) return Invalid(key, v, "must be a file name");
  if (v.value.empty()) return Invalid(key, v, "must be a file name");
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
    if (v.value != "all") return Invalid(key, v, kNotDatabases);
    out.mode = PerDatabaseOptions::Mode::kAll;
    out.names.clear();
    return {};
  }
  if (v.kind != yaml::Node::Kind::kSequence) return Invalid(key, v, kNotDatabases);
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  for (const yaml::Node* n : v.children) {
    if (n->kind == yaml::Node::Kind::kNull ||
        (n->kind == yaml::Node::Kind::kScalar && n->value.empty())) {
      return Invalid(key, *n, "a database name must not be empty");
    }
    if (n->kind != yaml::Node::Kind::kScalar) return Invalid(key, *n, kNotDatabases);
    // The name travels in the log-in message, whose texts end at a NUL.
    if (n->value.find('\0') != std::string::npos) {
      return Invalid(key, *n, "a database name cannot hold a NUL byte");
    }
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
  if (v.kind != yaml::Node::Kind::kSequence) return Invalid(key, v, kNotPatterns);
  std::vector<std::string> patterns;
  for (const yaml::Node* n : v.children) {
    if (n->kind != yaml::Node::Kind::kScalar) return Invalid(key, *n, kNotPatterns);
    patterns.push_back(n->value);
  }
  auto compiled = utils::NamePatterns::Compile(patterns);
  if (compiled.ok()) {
    out = std::move(*compiled);
    return {};
  }
  // Name the pattern refused: the first refused alone, else the first past the cap.
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto one = utils::NamePatterns::Compile({patterns[i]});
    if (!one.ok()) return Invalid(key, *v.children[i], one.error().message);
    if (i == utils::NamePatterns::kMaxPatterns) {
      return Invalid(key, *v.children[i], compiled.error().message);
    }
  }
  return Invalid(key, v, compiled.error().message);
}

// Calls `read(key, value)` for each scalar key of a mapping; the first refusal ends it.
template <class Read>
base::Status EachKey(const yaml::Node& map, Read read) {
  for (size_t k = 0; k + 1 < map.children.size(); k += 2) {
    const yaml::Node& key = *map.children[k];
    if (key.kind != yaml::Node::Kind::kScalar) continue;
    if (auto st = read(key.value, *map.children[k + 1]); !st.ok()) return st;
  }
  return {};
}

base::Status ReadWeb(const yaml::Node& v, WebOptions& web) {
  if (yaml::Resolve(v).type == yaml::ScalarType::kNull) return {};  // "web:" with nothing under it
  if (v.kind != yaml::Node::Kind::kMapping) return Invalid("web", v, "must be a mapping of keys");
  return EachKey(v, [&](const std::string& key, const yaml::Node& value) -> base::Status {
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

}  // namespace

base::Result<ServiceOptions> DecodeOptions(std::string_view yaml_text) {
  ServiceOptions out;
  auto doc = yaml::Parse(yaml_text);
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
    if (key == "per_database") return ReadDatabases(key, v, out.PerDatabase);
    if (key == "per_database_exclude") return ReadPatterns(key, v, out.PerDatabase.exclude);
    if (key == "per_database_limit") {
      return ReadCount(key, v, out.PerDatabase.limit, kMaxPerDatabaseLimit);
    }
    return base::Status();
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<ServiceOptions> FileOptions(const std::string& path,
                                         const base::Result<std::string>& text) {
  if (!text.ok()) return ServiceOptions{};
  auto options = DecodeOptions(*text);
  if (!options.ok()) return options;
  std::string& web_file = options->Web.ConfigFile;
  const auto slash = path.rfind('/');
  if (!web_file.empty() && web_file[0] != '/' && slash != std::string::npos) {
    web_file = path.substr(0, slash + 1) + web_file;
  }
  return options;
}

}  // namespace exporter
