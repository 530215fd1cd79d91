// Helpers shared by the metrics library tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "expo/family_builder.h"
#include "expo/metric.h"
#include "expo/registry.h"

namespace expo_test {

// Sends whatever its function sends, on every collection.
class FuncCollector : public expo::Collector {
 public:
  explicit FuncCollector(std::function<void(expo::SampleSink&)> f) : f_(std::move(f)) {}
  void Collect(expo::SampleSink& sink) override { f_(sink); }

 private:
  std::function<void(expo::SampleSink&)> f_;
};

// A sample built without the checks of NewConstGauge, as a careless collector might send it.
inline expo::Sample RawSample(const expo::DescPtr& d, std::vector<std::string> values, double v) {
  return expo::Sample{d, std::move(values), v};
}

inline expo::Sample Gauge(const expo::DescPtr& d, std::vector<std::string> values, double v) {
  auto s = expo::NewConstGauge(d, v, std::move(values));
  EXPECT_TRUE(s.ok()) << s.error().message;
  return std::move(s).value();
}

// A sample of a counter family: a sample takes its descriptor's type.
inline expo::Sample Counter(const expo::DescPtr& d, std::vector<std::string> values, double v) {
  EXPECT_EQ(d->type, expo::MetricType::kCounter) << d->name;
  return Gauge(d, std::move(values), v);
}

// A registry holding one collector that sends `samples` on each gathering.
inline std::unique_ptr<expo::Registry> RegistryOf(std::vector<expo::Sample> samples) {
  auto reg = std::make_unique<expo::Registry>();
  auto c = std::make_shared<FuncCollector>([samples](expo::SampleSink& sink) {
    for (const auto& s : samples) sink.Send(s);
  });
  EXPECT_TRUE(reg->Register(c).ok());
  return reg;
}

// `families` gauge families of `samples` samples each, checked and sorted as a gathering
// leaves them; label values with characters the encoders escape, so that bodies span pieces.
inline std::vector<expo::Family> ManyFamilies(int families, int samples) {
  std::vector<expo::Sample> all;
  for (int f = 0; f < families; ++f) {
    auto d = expo::NewDesc("vx_family_" + std::to_string(f),
                           "Family \\ number\n" + std::to_string(f), {"relname", "schemaname"});
    for (int i = 0; i < samples; ++i) {
      all.push_back(Gauge(d, {"table \"" + std::to_string(i) + "\"", "public\n"}, i * 0.25 - f));
    }
  }
  std::vector<std::string> errors;
  auto out = expo::BuildFamilies(std::move(all), errors);
  EXPECT_TRUE(errors.empty());
  return out;
}

}  // namespace expo_test
