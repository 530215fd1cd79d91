#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "expo/encode.h"
#include "expo/handler.h"
#include "expo/names.h"
#include "fixtures.h"

namespace {

using expo::NewDesc;
using expo_test::FuncCollector;
using expo_test::Gauge;
using expo_test::RawSample;
using expo_test::RegistryOf;

const std::string kPrefix = "An error has occurred while serving metrics:\n\n";

TEST(Gather, EmptyRegistryAndCollectorsWithoutSamples) {
  expo::Registry reg;
  auto fams = reg.Gather();
  ASSERT_TRUE(fams.ok());
  EXPECT_TRUE(fams->empty());
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([](auto&) {})).ok());
  auto reply = expo::ServeMetrics(reg, "", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
}
TEST(Gather, CollectorsRunInRegistrationOrderAndEveryGathering) {
  expo::Registry reg;
  std::vector<int> calls;
  auto d = NewDesc("pg_n", "h", {"c"});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([&calls, d, i](auto& s) {
                     calls.push_back(i);
                     s.Send(Gauge(d, {std::to_string(2 - i)}, i));
                   }))
                    .ok());
  }
  for (int round = 0; round < 2; ++round) {
    auto fams = reg.Gather();
    ASSERT_TRUE(fams.ok());
    ASSERT_EQ(fams->size(), 1u);
    ASSERT_EQ((*fams)[0].samples.size(), 3u);
    EXPECT_EQ((*fams)[0].LabelValues((*fams)[0].samples[0]), std::vector<std::string>{"0"});
    EXPECT_EQ((*fams)[0].samples[0].value, 2);
  }
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}
TEST(Gather, ConcurrentGatheringsAreIndependent) {
  auto d = NewDesc("pg_c", "h", {"i"});
  expo::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([d](auto& s) {
                   for (int i = 0; i < 500; ++i) s.Send(Gauge(d, {std::to_string(i)}, i));
                 }))
                  .ok());
  auto first = reg.Gather();
  ASSERT_TRUE(first.ok());
  std::string want;
  expo::EncodeText(*first, want);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        auto r = expo::ServeMetrics(reg, "", "");
        if (r.status != 200 || r.body != want) return;
      }
      got[t] = want;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// Families as a plain reading of the rules gives them: label values put in the order of the
// sorted label names, samples in byte order of their values, families by name.
struct ModelSample {
  std::vector<std::string> values;
  double value;
};
TEST(Gather, MatchesAPlainModelOverManySharedAndUnusualValues) {
  // Permuted descriptors of one family, a second family, and one without labels; values drawn
  // from a small vocabulary so that texts repeat across positions, samples and families.
  const std::vector<expo::DescPtr> descs = {
      NewDesc("pg_b", "h", {"x", "a", "m"}), NewDesc("pg_b", "h", {"m", "x", "a"}),
      NewDesc("pg_a", "h", {"instance", "uri", "schema", "table"}), NewDesc("pg_c", "h", {})};
  const std::vector<std::string> vocabulary = {"",
                                               "public",
                                               "orders",
                                               "Orders",
                                               "a b",
                                               "é",
                                               std::string(20000, 'L'),
                                               std::string(20000, 'L') + "x",
                                               "host=127.0.0.1 port=5432 user=velmora"};
  std::mt19937 rng(7);
  std::vector<expo::Sample> samples;
  std::map<std::string, std::vector<ModelSample>> model;
  std::set<std::pair<std::string, std::vector<std::string>>> seen;
  for (int i = 0; i < 3000; ++i) {
    const auto& d = descs[rng() % descs.size()];
    std::vector<std::string> values;
    for (size_t k = 0; k < d->label_names.size(); ++k) {
      values.push_back(vocabulary[rng() % vocabulary.size()]);
    }
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return d->label_names[a] < d->label_names[b]; });
    std::vector<std::string> sorted;
    for (size_t k : order) sorted.push_back(values[k]);
    if (!seen.insert({d->name, sorted}).second) continue;  // duplicates are a separate matter
    const double v = static_cast<double>(i);
    samples.push_back(Gauge(d, values, v));
    model[d->name].push_back({sorted, v});
  }
  for (auto& [name, v] : model) {
    std::stable_sort(v.begin(), v.end(), [](const ModelSample& a, const ModelSample& b) {
      return a.values < b.values;
    });
  }

  auto fams = RegistryOf(samples)->Gather();
  ASSERT_TRUE(fams.ok()) << fams.error().message;
  ASSERT_EQ(fams->size(), model.size());
  auto want = model.begin();
  for (const auto& f : *fams) {
    ASSERT_EQ(f.name, want->first);
    ASSERT_EQ(f.samples.size(), want->second.size()) << f.name;
    for (size_t k = 0; k < f.samples.size(); ++k) {
      EXPECT_EQ(f.LabelValues(f.samples[k]), want->second[k].values) << f.name << " #" << k;
      EXPECT_EQ(f.samples[k].value, want->second[k].value) << f.name << " #" << k;
    }
    ++want;
  }
}
TEST(Gather, FamiliesOverTheSameRowsSortEachWithItsOwnValues) {
  // Families over the same rows in the same (unsorted) order share their sort; each must still
  // carry its own values, and a family whose rows differ in one place, or that repeats a row,
  // is judged on its own.
  const int kRows = 500;
  std::vector<std::string> tables;
  for (int i = 0; i < kRows; ++i) tables.push_back("t" + std::to_string((i * 7919) % kRows));
  auto rows_of = [&](const std::string& name, std::vector<std::string> t, double base) {
    std::vector<expo::Sample> out;
    auto d = NewDesc(name, "h", {"table", "instance"});
    for (size_t i = 0; i < t.size(); ++i) {
      out.push_back(Gauge(d, {t[i], "db"}, base + static_cast<double>(i)));
    }
    return out;
  };
  auto changed = tables;
  changed[kRows / 2] = "zz";
  std::vector<expo::Sample> all;
  for (const auto& [name, t, base] : {std::tuple{"pg_a", tables, 0.0},
                                      {"pg_b", tables, 1e6},
                                      {"pg_c", changed, 2e6},
                                      {"pg_d", tables, 3e6}}) {
    auto more = rows_of(name, t, base);
    all.insert(all.end(), more.begin(), more.end());
  }
  auto fams = RegistryOf(all)->Gather();
  ASSERT_TRUE(fams.ok()) << fams.error().message;
  ASSERT_EQ(fams->size(), 4u);
  for (size_t k = 0; k < fams->size(); ++k) {
    const auto& f = (*fams)[k];
    const auto& t = f.name == "pg_c" ? changed : tables;
    std::vector<std::pair<std::string, double>> want;
    for (size_t i = 0; i < t.size(); ++i) want.emplace_back(t[i], 1e6 * k + i);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(f.samples.size(), want.size()) << f.name;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(f.Label(f.samples[i], 1), want[i].first) << f.name << " #" << i;
      EXPECT_EQ(f.samples[i].value, want[i].second) << f.name << " #" << i;
    }
  }

  // A repeated row is reported in every family that has it, with that family's own sample.
  auto repeated = tables;
  repeated[1] = repeated[0];
  std::vector<expo::Sample> dup = rows_of("pg_x", repeated, 0);
  auto more = rows_of("pg_y", repeated, 1e6);
  dup.insert(dup.end(), more.begin(), more.end());
  auto failed = RegistryOf(dup)->Gather();
  ASSERT_FALSE(failed.ok());
  for (const char* name : {"collected metric \"pg_x\"", "collected metric \"pg_y\""}) {
    EXPECT_NE(failed.error().message.find(std::string(name) +
                                          " { label:<name:\"instance\" value:\"db\" > "
                                          "label:<name:\"table\" value:\"" +
                                          tables[0] + "\" > gauge:<value:"),
              std::string::npos)
        << failed.error().message;
  }
}
TEST(Gather, DescriptorsMadeAndDroppedPerSample) {
  // A collector may build a descriptor per sample and let it go at once; a new one can then take
  // the old one's address, and must still be judged as itself.
  expo::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([](expo::SampleSink& sink) {
                   for (int i = 0; i < 200; ++i) {
                     if (i % 2 == 0) {
                       const std::string n = std::to_string(i);
                       const std::string_view values[] = {n};
                       sink.SendValues(NewDesc("pg_even", "e", {"n"}), values, i);
                     } else {
                       sink.SendValues(NewDesc("pg_odd", "o", {}), {}, i);
                     }
                   }
                 }))
                  .ok());
  auto fams = reg.Gather();
  ASSERT_FALSE(fams.ok());  // the odd family repeats its one unlabelled sample
  EXPECT_NE(fams.error().message.find("99 error(s) occurred:"), std::string::npos)
      << fams.error().message;
  EXPECT_EQ(fams.error().message.find("pg_even"), std::string::npos) << fams.error().message;
}
TEST(Gather, ValuesSentTogetherGatherAsWhenSentOneByOne) {
  // Rows of label values, each sent to the same families: valid ones, one whose value is not
  // UTF-8, and families that refuse them (wrong label count, other help, other type, other label
  // names, no descriptor, a malformed one). Together or one by one, the outcome is the same.
  const auto ok_a = NewDesc("pg_a", "a", {"x", "y"});
  const auto ok_b = NewDesc("pg_b", "b", {"y", "x"});  // another label order
  const auto short_c = NewDesc("pg_c", "c", {"x"});
  const auto help_a = NewDesc("pg_a", "other help", {"x", "y"});
  const auto counter_a = NewDesc("pg_a", "a", {"x", "y"}, expo::MetricType::kCounter);
  const auto dims_b = NewDesc("pg_b", "b", {"x", "z"});
  const auto bad = NewDesc("pg bad", "d", {"x", "y"});
  const expo::DescPtr none;
  const std::vector<std::vector<std::string>> rows = {
      {"1", "p"}, {"2", "p"}, {"2", "q"}, {"3", std::string("\xff")}, {"1", "p"}};
  struct Case {
    const char* name;
    std::vector<const expo::DescPtr*> descs;
  } cases[] = {
      {"valid", {&ok_a, &ok_b}},         {"count", {&ok_a, &short_c, &ok_b}},
      {"help", {&ok_a, &help_a}},        {"type", {&counter_a, &ok_a}},
      {"dims", {&ok_b, &dims_b, &ok_a}}, {"none", {&none, &ok_a}},
      {"malformed", {&bad, &ok_b}},
  };
  auto gather = [&](const Case& c, bool together) {
    expo::Registry reg;
    EXPECT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
                     for (size_t r = 0; r < rows.size(); ++r) {
                       // The first four rows once; the repeat of the first row shows duplicates.
                       if (r == 4 && std::string(c.name) != "valid") break;
                       const std::string_view v[] = {rows[r][0], rows[r][1]};
                       std::vector<expo::SampleSink::SharedValue> values;
                       for (size_t k = 0; k < c.descs.size(); ++k) {
                         values.push_back({c.descs[k], static_cast<double>(10 * r + k)});
                       }
                       if (together) {
                         sink.SendShared(v, values);
                       } else {
                         for (const auto& x : values) sink.SendValues(*x.desc, v, x.value);
                       }
                     }
                   }))
                    .ok());
    auto fams = reg.Gather();
    std::string out;
    if (fams.ok()) {
      expo::EncodeText(*fams, out);
    } else {
      out = "error: " + fams.error().message;
    }
    return out;
  };
  for (const auto& c : cases) {
    const std::string one_by_one = gather(c, false);
    EXPECT_EQ(gather(c, true), one_by_one) << c.name;
    EXPECT_NE(one_by_one.find("error: "), std::string::npos) << c.name << ": " << one_by_one;
  }
  // Without the row that is not UTF-8 and the repeat, the valid case gathers.
  expo::Registry reg;
  ASSERT_TRUE(
      reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
           for (size_t r = 0; r < 3; ++r) {
             const std::string_view v[] = {rows[r][0], rows[r][1]};
             const expo::SampleSink::SharedValue values[] = {{&ok_a, 1.0 * r}, {&ok_b, 2.0 * r}};
             sink.SendShared(v, values);
           }
         }))
          .ok());
  auto fams = reg.Gather();
  ASSERT_TRUE(fams.ok()) << fams.error().message;
  std::string out;
  expo::EncodeText(*fams, out);
  EXPECT_EQ(out,
            "# HELP pg_a a\n# TYPE pg_a gauge\npg_a{x=\"1\",y=\"p\"} 0\npg_a{x=\"2\",y=\"p\"} 1\n"
            "pg_a{x=\"2\",y=\"q\"} 2\n# HELP pg_b b\n# TYPE pg_b gauge\npg_b{x=\"p\",y=\"1\"} 0\n"
            "pg_b{x=\"p\",y=\"2\"} 2\npg_b{x=\"q\",y=\"2\"} 4\n");
}
TEST(Gather, ManyRowsSentTogetherGatherAsWhenSentOneByOne) {
  // Enough rows, out of order, for families over the same rows to share their ids and their
  // sort: families that list the labels in the same order, one in another order (so that the
  // same values by position are other labels), one sent alone
  // over the same rows; the gathering is asked twice, the second time refilling the storage the
  // first one handed back. A repeated row then fails every family that has it, as sent alone.
  const auto a = NewDesc("pg_a", "a", {"table", "schema"});
  const auto b = NewDesc("pg_b", "b", {"table", "schema"});
  const auto c = NewDesc("pg_c", "c", {"schema", "table"});
  const auto d = NewDesc("pg_d", "d", {"table", "schema"});
  const int kRows = 300;
  auto gather = [&](bool together, bool repeat_a_row) {
    expo::Registry reg;
    EXPECT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
                     for (int i = 0; i < kRows; ++i) {
                       const int row = repeat_a_row && i == kRows - 1 ? 0 : (i * 7919) % kRows;
                       const std::string table = "t" + std::to_string(row);
                       const std::string schema = row % 3 ? "public" : "s";
                       const std::string_view v[] = {table, schema};
                       const expo::SampleSink::SharedValue values[] = {
                           {&a, 1.0 * row}, {&b, 2.0 * row}, {&c, 3.0 * row}};
                       if (together) {
                         sink.SendShared(v, values);
                       } else {
                         sink.SendValues(a, v, 1.0 * row);
                         sink.SendValues(b, v, 2.0 * row);
                         sink.SendValues(c, v, 3.0 * row);
                       }
                       sink.SendValues(d, v, 4.0 * row);
                     }
                   }))
                    .ok());
    std::string out;
    for (int round = 0; round < 2; ++round) {
      auto fams = reg.Gather();
      out = fams.ok() ? "" : "error: " + fams.error().message;
      if (fams.ok()) {
        expo::EncodeText(*fams, out);
        reg.Recycle(std::move(*fams));
      }
    }
    return out;
  };
  const std::string one_by_one = gather(false, false);
  EXPECT_EQ(gather(true, false), one_by_one);
  // Each family's lines in label order, with its own values; pg_c has the values swapped.
  std::vector<std::pair<std::string, int>> rows, swapped;
  for (int row = 0; row < kRows; ++row) {
    const std::string schema = row % 3 ? "public" : "s", table = "t" + std::to_string(row);
    rows.emplace_back("schema=\"" + schema + "\",table=\"" + table, row);
    swapped.emplace_back("schema=\"" + table + "\",table=\"" + schema, row);
  }
  std::sort(rows.begin(), rows.end());
  std::sort(swapped.begin(), swapped.end());
  std::string want;
  for (const auto& [name, scale] :
       std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}) {
    want += "# HELP pg_" + name + " " + name + "\n# TYPE pg_" + name + " gauge\n";
    for (const auto& [labels, row] : name == "c" ? swapped : rows) {
      want += "pg_" + name + "{" + labels + "\"} " + std::to_string(scale * row) + "\n";
    }
  }
  EXPECT_EQ(one_by_one, want);

  const std::string repeated = gather(true, true);
  EXPECT_EQ(repeated, gather(false, true));
  for (const char* name : {"pg_a", "pg_b", "pg_d"}) {
    EXPECT_NE(repeated.find("collected metric \"" + std::string(name) +
                            "\" { label:<name:\"schema\" value:\"s\" > "
                            "label:<name:\"table\" value:\"t0\" > gauge:<value:0 > } was "
                            "collected before"),
              std::string::npos)
        << name << ": " << repeated;
  }
}
TEST(Gather, AnOrderFoundBeforeIsCheckedNotTrusted) {
  // A gathering takes the order of each family's samples from the one before when it still
  // holds them strictly ascending. Whatever the rows of the gatherings before, each must come
  // out as a registry seeing its rows for the first time gathers them.
  const auto big = NewDesc("pg_big", "b", {"table", "schema"});
  const auto sibling = NewDesc("pg_sibling", "s", {"table", "schema"});
  const auto small = NewDesc("pg_small", "m", {"name"});
  struct Row {
    std::string schema, table;
  };
  std::vector<Row> base;
  for (int i = 0; i < 200; ++i) {
    // Texts that are prefixes of others, bytes past 0x7f, and two schemas to order by first.
    base.push_back({i % 3 ? "public" : "app", "t" + std::to_string((i * 37) % 200)});
  }
  base[5].table = "é";
  base[6].table = "z";
  const std::vector<std::string> names = {"b", "a", "a1", "é", "c"};
  auto samples_of = [&](const std::vector<Row>& rows, const std::vector<std::string>& small_names) {
    std::vector<expo::Sample> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      out.push_back(Gauge(big, {rows[i].table, rows[i].schema}, static_cast<double>(i)));
      out.push_back(Gauge(sibling, {rows[i].table, rows[i].schema}, -static_cast<double>(i)));
    }
    for (size_t i = 0; i < small_names.size(); ++i) {
      out.push_back(Gauge(small, {small_names[i]}, static_cast<double>(i)));
    }
    return out;
  };
  auto swapped = base;
  std::swap(swapped[10], swapped[150]);
  auto renamed = base;
  renamed[20].table = "a_new_table";
  auto fewer = base;
  fewer.pop_back();
  // As many rows as before, one of them twice: in place of its neighbour in sorted order, so
  // that the order before still holds them, only not strictly.
  std::vector<size_t> sorted(base.size());
  std::iota(sorted.begin(), sorted.end(), 0);
  std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    return std::tie(base[a].schema, base[a].table) < std::tie(base[b].schema, base[b].table);
  });
  auto repeated = base;
  repeated[sorted[1]] = repeated[sorted[0]];
  auto small_repeated = names;
  small_repeated[2] = "a";  // "a1" follows "a" in sorted order
  auto small_swapped = names;
  std::swap(small_swapped[0], small_swapped[4]);
  const struct Step {
    const char* what;
    std::vector<expo::Sample> samples;
  } steps[] = {
      {"first", samples_of(base, names)},
      {"the same again", samples_of(base, names)},
      {"two rows swapped", samples_of(swapped, small_swapped)},
      {"back as first", samples_of(base, names)},
      {"a row twice", samples_of(repeated, small_repeated)},
      {"back as first after a failure", samples_of(base, names)},
      {"a row renamed", samples_of(renamed, names)},
      {"a row fewer", samples_of(fewer, names)},
  };
  const std::vector<expo::Sample>* current = nullptr;
  expo::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
                   for (const auto& s : *current) sink.Send(s);
                 }))
                  .ok());
  auto outcome = [](const base::Result<std::vector<expo::Family>>& r) {
    if (!r.ok()) return "error: " + r.error().message;
    std::string text;
    expo::EncodeText(*r, text);
    return text;
  };
  for (const Step& step : steps) {
    current = &step.samples;
    const std::string want = outcome(RegistryOf(step.samples)->Gather());
    auto got = reg.Gather();
    EXPECT_EQ(outcome(got), want) << step.what;
    if (got.ok()) reg.Recycle(std::move(*got));
  }
}

}  // namespace
