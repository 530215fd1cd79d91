#include "exporter/options.h"

#include "base/quote.h"
#include "exporter/config.h"
#include "exporter/config_yaml.h"

namespace exporter {
namespace {

base::Error Invalid(std::string_view key, const yaml::Node& v, std::string_view reason) {
  return base::Error("invalid value " + base::Quote(v.value) + " for key " + std::string(key) +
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

}  // namespace

base::Result<ServiceOptions> DecodeOptions(std::string_view yaml_text) {
  ServiceOptions out;
  auto doc = yaml::Parse(yaml_text);
  if (!doc.ok() || !doc->present() || doc->root()->kind != yaml::Node::Kind::kMapping) return out;
  const yaml::Node& root = *doc->root();
  for (size_t k = 0; k + 1 < root.children.size(); k += 2) {
    const yaml::Node& key = *root.children[k];
    const yaml::Node& v = *root.children[k + 1];
    if (key.kind != yaml::Node::Kind::kScalar) continue;
    if (key.value == "scrape_timeout") {
      auto decode = [](yaml::Decoder& d, const yaml::Node& n, std::chrono::nanoseconds& o) {
        d.Duration(n, o);
      };
      if (!DecodeWith(v, out.ScrapeTimeout, decode)) {
        return Invalid(key.value, v, "not a duration such as 10s, 1m30s or 2m");
      }
      if (out.ScrapeTimeout <= std::chrono::nanoseconds::zero()) {
        return Invalid(key.value, v, "must be longer than 0s");
      }
    } else if (key.value == "db_max_connections") {
      auto decode = [](yaml::Decoder& d, const yaml::Node& n, int64_t& o) { d.Int(n, o); };
      // Whole numbers only: the integer decoding would also take 2.5 as 2.
      if (yaml::Resolve(v).type != yaml::ScalarType::kInt ||
          !DecodeWith(v, out.DbMaxConnections, decode)) {
        return Invalid(key.value, v, "not a whole number");
      }
      if (out.DbMaxConnections < 1 || out.DbMaxConnections > kMaxDbConnections) {
        return Invalid(key.value, v, "must be between 1 and " + std::to_string(kMaxDbConnections));
      }
    } else if (key.value == "exporter_metrics" || key.value == "extended_areas") {
      auto decode = [](yaml::Decoder& d, const yaml::Node& n, bool& o) { d.Bool(n, o); };
      bool& target = key.value == "exporter_metrics" ? out.ExporterMetrics : out.ExtendedAreas;
      if (!DecodeWith(v, target, decode)) return Invalid(key.value, v, "must be true or false");
    }
  }
  return out;
}

base::Result<ServiceOptions> LoadOptions(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text.ok()) return ServiceOptions{};
  return DecodeOptions(*text);
}

}  // namespace exporter
