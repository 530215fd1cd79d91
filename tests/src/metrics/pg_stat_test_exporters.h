// What the tests of the background writer, database, user tables, user indexes and replication
// exporters share: running one exporter into a vector sink and grouping what it sent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "areas/area.h"
#include "src/areas/pg_stat_test_support.h"

namespace areas_test {

inline constexpr const char* kTestInstance = "inst-a";
inline constexpr const char* kTestUri = "postgres:******@127.0.0.1:5432/postgres";

inline areas::AreaContext Context(std::shared_ptr<velmora::DB> db) {
  return areas::AreaContext{std::move(db), kTestInstance, kTestUri};
}

template <class Exporter>
VectorSink CollectInto(const Exporter& e) {
  VectorSink sink;
  e.Collect(sink);
  return sink;
}

// The names of the samples sent for each entity (label values after instance and uri), in the
// order they were sent.
inline std::map<std::vector<std::string>, std::vector<std::string>> NamesByEntity(
    const VectorSink& sink) {
  std::map<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& s : sink.samples) {
    out[std::vector<std::string>(s.label_values.begin() + 2, s.label_values.end())].push_back(
        s.desc->name);
  }
  return out;
}

// Every sample carries instance and uri first, and as many values as its family has labels.
inline void ExpectCommonLabels(const VectorSink& sink, const std::vector<std::string>& own) {
  std::vector<std::string> names = {"instance", "uri"};
  names.insert(names.end(), own.begin(), own.end());
  for (const auto& s : sink.samples) {
    EXPECT_EQ(s.desc->label_names, names) << s.desc->name;
    ASSERT_EQ(s.label_values.size(), names.size()) << s.desc->name;
    EXPECT_EQ(s.label_values[0], kTestInstance);
    EXPECT_EQ(s.label_values[1], kTestUri);
    EXPECT_FALSE(s.desc->help.empty()) << s.desc->name;
  }
}

}  // namespace areas_test
