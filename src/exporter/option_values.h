// The readers of single values that the service's keys and the collectors files share: each
// checks one kind of value and, refusing it, names the key and the value as written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "exporter/config_yaml.h"

namespace exporter {

// `invalid value "abc" for key scrape_timeout: <reason>`.
base::Error InvalidValue(std::string_view key, std::string_view value, std::string_view reason);
base::Error InvalidValue(std::string_view key, const yaml::Node& v, std::string_view reason);

// A duration such as 10s, 1m30s or 2m, longer than zero (or zero itself when `zero_allowed`).
base::Status ReadDuration(const std::string& key, const yaml::Node& v,
                          std::chrono::nanoseconds& out, bool zero_allowed = false);

// A whole number from `least` to `most`.
base::Status ReadCount(const std::string& key, const yaml::Node& v, int64_t& out, int64_t most,
                       int64_t least = 1);

// true or false, in the notations YAML takes for them (yes, on, ...).
base::Status ReadBool(const std::string& key, const yaml::Node& v, bool& out);

}  // namespace exporter
