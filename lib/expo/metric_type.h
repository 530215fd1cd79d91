// The type of a metric family: what its samples mean to a scraper.
#pragma once

#include <cstdint>
#include <string_view>

namespace expo {

// A gauge goes up and down; a counter only rises, until whatever it counts starts again.
enum class MetricType : uint8_t { kGauge, kCounter };

// The name of the type in the text exposition and in error texts: "gauge", "counter".
constexpr std::string_view TypeName(MetricType t) {
  return t == MetricType::kCounter ? "counter" : "gauge";
}

}  // namespace expo
