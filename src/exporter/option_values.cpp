/*
 * Converts single configuration nodes to typed values and words the refusal of those that do not
 * fit. Each reader hands DecodeWith a lambda naming the yaml::Decoder call, then applies its own
 * range check. Refusals all pass through InvalidValue, so they share one form.
 */
#include "exporter/option_values.h"

#include "gotext/quote.h"

namespace exporter {
namespace {

// Decodes one value with the configuration's own typed rules; false when they refuse it.
template <class T, class Decode>
bool DecodeWith(const yaml::Node& v, T& out, Decode decode) {
  // Null is refused as well, so a key with nothing after it is an error here, not a request for
  // the default.
  if (v.kind != yaml::Node::Kind::kScalar) return false;
  yaml::Decoder d;
  // Decoding works on a copy, so a value the decoder refuses leaves `out` as it was.
  T value = out;
  decode(d, v, value);
  if (!d.Result().ok()) return false;
  out = value;
  return true;
}

}  // namespace

base::Error InvalidValue(std::string_view key, std::string_view value, std::string_view reason) {
  return base::Error("invalid value " + gotext::Quote(value) + " for key " + std::string(key) +
                     ": " + std::string(reason));
}

base::Error InvalidValue(std::string_view key, const yaml::Node& v, std::string_view reason) {
  return InvalidValue(key, v.value, reason);
}

base::Status ReadDuration(const std::string& key, const yaml::Node& v,
                          std::chrono::nanoseconds& out, bool zero_allowed) {
  auto decode = [](yaml::Decoder& d, const yaml::Node& n, std::chrono::nanoseconds& o) {
    d.Duration(n, o);
  };
  if (!DecodeWith(v, out, decode)) {
    return InvalidValue(key, v, "not a duration such as 10s, 1m30s or 2m");
  }
  // Zero has to be let through before the test below, which refuses it together with the negative
  // values.
  if (zero_allowed && out == std::chrono::nanoseconds::zero()) return {};
  if (out <= std::chrono::nanoseconds::zero()) {
    return InvalidValue(key, v, zero_allowed ? "must not be negative" : "must be longer than 0s");
  }
  return {};
}

base::Status ReadCount(const std::string& key, const yaml::Node& v, int64_t& out, int64_t most,
                       int64_t least) {
  auto decode = [](yaml::Decoder& d, const yaml::Node& n, int64_t& o) { d.Int(n, o); };
  // Whole numbers only: the integer decoding would also take 2.5 as 2.
  if (yaml::Resolve(v).type != yaml::ScalarType::kInt || !DecodeWith(v, out, decode)) {
    return InvalidValue(key, v, "not a whole number");
  }
  // Both bounds are allowed: with 1 and 100, 0 and 101 are refused. `out` already holds the
  // refused number by then.
  if (out < least || out > most) {
    return InvalidValue(
        key, v, "must be between " + std::to_string(least) + " and " + std::to_string(most));
  }
  return {};
}

base::Status ReadBool(const std::string& key, const yaml::Node& v, bool& out) {
  auto decode = [](yaml::Decoder& d, const yaml::Node& n, bool& o) { d.Bool(n, o); };
  if (!DecodeWith(v, out, decode)) return InvalidValue(key, v, "must be true or false");
  return {};
}

}  // namespace exporter
