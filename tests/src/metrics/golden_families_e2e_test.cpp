// Every family the exporter serves, with every area and its scrape health on, held against the
// golden list: on a primary where every family has samples and on its standby, each served family
// is listed with the same help text, type and label names, and each listed family is served. The
// program's pages show the help texts and types as a scraper reads them but sort the label names;
// the descriptors the areas send in the process show the label names in their order; each area's
// declaration run alone shows which area sends which family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "areas/builtin.h"
#include "areas/pg_stat_statements.h"
#include "metrics/velmora_exporter.h"
#include "src/areas/pg_stat_test_support.h"
#include "support/every_family.h"
#include "support/golden_families.h"

namespace {

// A primary sends no standby families: it replays nothing and receives nothing.
const std::set<std::string> kStandbyOnly = {"pg_recovery_replay_delay_seconds",
                                            "pg_recovery_receive_replay_gap_bytes"};

// Kept for the test program: starting a primary and a standby is the slow part.
support::EveryFamilyServers& Servers() {
  static std::unique_ptr<support::EveryFamilyServers> s = support::EveryFamilyServers::Start();
  if (!s) std::abort();
  return *s;
}

// The opt-in pg_stat_statements area, with texts, as the program builds it from its keys.
std::unique_ptr<const areas::Declared> Statements() {
  areas::StatementsOptions opts;
  opts.enabled = true;
  opts.query_text_bytes = 200;
  return areas::DeclareStatements(opts);
}

// The two servers and the listed families each must serve: the primary every one but the
// standby's own, the standby those (what else it serves is only checked against the list).
struct Server {
  const char* name;
  int port;
  std::set<std::string> must_serve;
};
std::vector<Server> ServersToScrape() {
  std::set<std::string> on_primary;
  for (const auto& [name, f] : golden::Families()) {
    if (kStandbyOnly.count(name) == 0) on_primary.insert(name);
  }
  return {{"primary", Servers().primary().port(), on_primary},
          {"standby", Servers().standby().port(), kStandbyOnly}};
}

// The areas the list names but the exporter's own, and the families of each.
std::pair<std::set<std::string>, std::map<std::string, std::set<std::string>>> ListedByArea() {
  std::pair<std::set<std::string>, std::map<std::string, std::set<std::string>>> out;
  for (const auto& [name, f] : golden::Families()) {
    if (f.area == "self") continue;
    out.first.insert(f.area);
    out.second[f.area].insert(name);
  }
  return out;
}

// One family as it was served: its type where the form shows one, its help texts and the label
// name lists of its samples.
struct Served {
  std::optional<std::string> type;
  std::set<std::string> helps;
  std::set<std::vector<std::string>> label_lists;
};

// Holds what `where` served against the list. `sorted`: the form gives label names sorted by
// name, not in the descriptor's order.
void ExpectListed(const std::string& where, const std::map<std::string, Served>& served,
                  const std::set<std::string>& must_serve, bool sorted) {
  const golden::FamilyMap& list = golden::Families();
  ASSERT_FALSE(list.empty());
  // The texts of the families whose text the list leaves open must still be their own.
  std::map<std::string, std::string> owner_of_help;
  for (const auto& [name, s] : served) {
    for (const auto& h : s.helps) owner_of_help.emplace(h, name);
  }
  for (const auto& [name, s] : served) {
    SCOPED_TRACE(where + ": " + name);
    auto it = list.find(name);
    if (it == list.end()) {
      ADD_FAILURE() << "served but not listed";
      continue;
    }
    const golden::Family& want = it->second;
    if (s.type) {
      EXPECT_EQ(*s.type, want.type);
    }
    if (s.helps.size() != 1) {
      ADD_FAILURE() << s.helps.size() << " help texts";
      continue;
    }
    const std::string& help = *s.helps.begin();
    if (want.help) {
      EXPECT_EQ(help, *want.help);
    } else {
      EXPECT_FALSE(help.empty());
      EXPECT_EQ(owner_of_help.at(help), name) << "the help text of another family: " << help;
      for (const auto& [other, f] : list) {
        if (other != name && f.help) {
          EXPECT_NE(help, *f.help) << "the listed text of " << other;
        }
      }
    }
    std::vector<std::string> labels = want.labels;
    if (sorted) std::sort(labels.begin(), labels.end());
    EXPECT_FALSE(s.label_lists.empty()) << "no samples";
    for (const auto& l : s.label_lists) EXPECT_EQ(l, labels);
  }
  for (const auto& name : must_serve) {
    EXPECT_EQ(served.count(name), 1u) << where << " lacks " << name;
  }
}

TEST(GoldenFamilies, ThePagesServeTheListedFamiliesAsListed) {
  for (const Server& server : ServersToScrape()) {
    SCOPED_TRACE(server.name);
    support::EveryAreaExporter exporter(server.port, /*statements=*/true);
    ASSERT_TRUE(exporter.ready());
    const rig::HttpResponse page = exporter.Scrape();
    ASSERT_EQ(page.status, 200) << page.body;
    auto parsed = golden::ParsePage(page.body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    std::map<std::string, Served> served;
    for (const auto& [name, f] : parsed.value()) {
      Served& s = served[name];
      s.type = f.type;
      EXPECT_TRUE(f.help.has_value()) << name << " has no HELP line";
      if (f.help) s.helps.insert(*f.help);
      s.label_lists.insert(f.sample_labels.begin(), f.sample_labels.end());
    }
    ExpectListed(std::string(server.name) + "'s page", served, server.must_serve, true);
  }
}

TEST(GoldenFamilies, TheAreasDescribeTheListedFamiliesAsListed) {
  for (const Server& server : ServersToScrape()) {
    SCOPED_TRACE(server.name);
    auto db = areas_test::Open(support::MonitorDsn(server.port));
    ASSERT_TRUE(db);
    const auto statements = Statements();
    metrics::VelmoraExporter exporter({db, "golden", "uri"}, {},
                                      metrics::SelfMetrics{true, "1.2.3", "abcdef0"}, true, {},
                                      std::nullopt, statements.get());
    areas_test::VectorSink sink;
    exporter.Collect(sink);
    std::map<std::string, Served> served;
    std::set<std::string> health_areas;  // the `area` values of the scrape-health samples
    for (const auto& sample : sink.samples) {
      Served& s = served[sample.desc->name];
      s.helps.insert(sample.desc->help);
      s.label_lists.insert(sample.desc->label_names);
      if (sample.desc->name != "velmora_exporter_collector_success") continue;
      const auto& names = sample.desc->label_names;
      const auto at = std::find(names.begin(), names.end(), "area");
      ASSERT_NE(at, names.end());
      health_areas.insert(sample.label_values.at(at - names.begin()));
    }
    ExpectListed(std::string(server.name) + "'s descriptors", served, server.must_serve, false);
    EXPECT_EQ(health_areas, ListedByArea().first);
  }
}

// Each area's own declaration, run alone on both servers, sends the families the list gives its
// `area` label, no more and no fewer.
TEST(GoldenFamilies, EachAreaSendsTheListedFamiliesOfItsArea) {
  std::map<std::string, std::set<std::string>> sent;  // by `area` label
  for (const Server& server : ServersToScrape()) {
    auto db = areas_test::Open(support::MonitorDsn(server.port));
    ASSERT_TRUE(db) << server.name;
    for (auto list : {areas::CoreAreas(), areas::ExtendedAreas()}) {
      for (areas::DeclaredFn area : list) {
        areas_test::VectorSink sink;
        area().New({db, "golden", "uri"})->Collect(sink);
        auto& names = sent[area().settings().area];
        for (const auto& sample : sink.samples) names.insert(sample.desc->name);
      }
    }
    areas_test::VectorSink sink;
    const auto statements = Statements();
    statements->New({db, "golden", "uri"})->Collect(sink);
    for (const auto& sample : sink.samples) sent["statements"].insert(sample.desc->name);
  }
  auto listed = ListedByArea().second;
  for (const auto& [area, names] : listed) EXPECT_EQ(sent[area], names) << area;
  for (const auto& [area, names] : sent) EXPECT_EQ(listed.count(area), 1u) << area << " not listed";
}

}  // namespace
