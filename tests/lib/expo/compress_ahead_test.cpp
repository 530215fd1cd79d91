#include "expo/compress_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "expo/encode.h"
#include "expo/stream_encode.h"
#include "fixtures.h"
#include "gunzip.h"

namespace {

using expo::NewDesc;
using expo_test::FuncCollector;

// Areas as the exporter runs them, one after another, each sending its own families: A sends
// rows to four families at once (one listing the labels in another order, one a counter) out of
// order, and a family sample by sample; B a family of its own; C one sample. What the second
// gathering does differently is the case.
enum class Twist {
  kNone,
  kLateSample,             // C sends one more sample to a family of A
  kLateSampleOtherDesc,    // ... through a descriptor of its own for that family
  kNoB,                    // B sends nothing
  kRepeatedRowInFinished,  // A sends a row twice to its single-sample family
};

struct Areas {
  expo::DescPtr a1 = NewDesc("pg_a1", "a1", {"table", "schema"});
  expo::DescPtr a2 = NewDesc("pg_a2", "a2 \\ help\n", {"table", "schema"});
  expo::DescPtr a3 = NewDesc("pg_a3", "a3", {"schema", "table"});
  expo::DescPtr a4 = NewDesc("pg_a4", "a4", {"table", "schema"});
  expo::DescPtr a5 = NewDesc("pg_a5_total", "a5", {"table", "schema"}, expo::MetricType::kCounter);
  expo::DescPtr b1 = NewDesc("pg_b1", "b1", {"mode"});
  expo::DescPtr c1 = NewDesc("pg_c1", "c1", {});
  static constexpr int kRows = 700;  // enough text for more than one piece per family

  void Send(expo::SampleSink& sink, int n, Twist twist) const {
    for (int k = 0; k < kRows; ++k) {
      const int r = k * 37 % kRows;  // out of order
      const std::string table = "t\"" + std::to_string(r), schema = r % 3 ? "public" : "s\n1";
      const std::string_view v[] = {table, schema};
      const expo::SampleSink::SharedValue values[] = {
          {&a1, r + 0.5 * n}, {&a2, -r * 1.0 * n}, {&a3, 1.0 * n}, {&a5, 2.0 * r + n}};
      sink.SendShared(v, values);
      sink.SendValues(a4, v, r * 1e6 + n);
      if (twist == Twist::kRepeatedRowInFinished && r == 7) sink.SendValues(a4, v, 1);
    }
    if (twist != Twist::kNoB) {
      for (const char* mode : {"x", "y", "z"}) {
        const std::string_view v[] = {mode};
        sink.SendValues(b1, v, n);
      }
    }
    sink.SendValues(c1, {}, n);
    if (twist == Twist::kLateSample) {
      const std::string_view v[] = {"late", "public"};
      sink.SendValues(a2, v, n);
    }
    if (twist == Twist::kLateSampleOtherDesc) {
      const auto other = NewDesc("pg_a2", "a2 \\ help\n", {"table", "schema"});
      const std::string_view v[] = {"late", "public"};
      sink.SendValues(other, v, n);
    }
  }
};

// The text or the error of the `n`th gathering, and which families came compressed ahead.
struct Outcome {
  std::string text;
  std::set<std::string> ahead;
};

Outcome Gather(const expo::Registry& reg, expo::Ahead ahead) {
  Outcome o;
  auto families = reg.Gather(base::Deadline(), nullptr, ahead);
  if (!families.ok()) {
    o.text = "error: " + families.error().message;
    return o;
  }
  for (const auto& f : *families) {
    if (!f.gzip_text) continue;
    o.ahead.insert(f.name);
    // A run holds its family's text as this gathering has it, on its own.
    expo::GzipStream alone;
    std::string body, text;
    EXPECT_TRUE(alone.WriteRun(*f.gzip_text, body).ok());
    EXPECT_TRUE(alone.Write("", true, body).ok());
    expo::EncodeText(std::span(&f, 1), text);
    EXPECT_EQ(expo_test::Gunzip(body), text) << f.name;
  }
  expo::GzipStream gz;
  std::string body;
  EXPECT_TRUE(expo::EncodeStreamed(*families, expo::Format::kText, &gz, [&](std::string& piece) {
    body += piece;
    piece.clear();
    return true;
  }));
  o.text = expo_test::Gunzip(body);
  // Runs are spliced into gzip text only: the plain reply is the same.
  std::string plain;
  EXPECT_TRUE(expo::EncodeStreamed(*families, expo::Format::kText, nullptr, [&](std::string& p) {
    plain += p;
    p.clear();
    return true;
  }));
  EXPECT_EQ(plain, o.text);
  return o;
}

TEST(CompressAhead, FamiliesFinishedEarlyComeCompressedAndTheReplyIsTheSame) {
  const Areas areas;
  struct Case {
    const char* name;
    Twist twist;
    std::set<std::string> ahead;  // in the second gathering
  } cases[] = {
      {"the same areas again",
       Twist::kNone,
       {"pg_a1", "pg_a2", "pg_a3", "pg_a4", "pg_a5_total", "pg_b1"}},
      {"a late sample for a family taken as finished",
       Twist::kLateSample,
       {"pg_a1", "pg_a3", "pg_a4", "pg_a5_total", "pg_b1"}},
      {"a late sample through another descriptor of that family",
       Twist::kLateSampleOtherDesc,
       {"pg_a1", "pg_a3", "pg_a4", "pg_a5_total", "pg_b1"}},
      {"the area whose start marks the others finished sends nothing", Twist::kNoB, {}},
      {"a repeated row in a family taken as finished", Twist::kRepeatedRowInFinished, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same collector without compressing ahead: the reference.
    int n = 0;
    Twist twist = Twist::kNone;
    auto collector = std::make_shared<FuncCollector>(
        [&](expo::SampleSink& sink) { areas.Send(sink, ++n, twist); });
    expo::Registry ahead_reg, plain_reg;
    ASSERT_TRUE(ahead_reg.Register(collector).ok());
    ASSERT_TRUE(plain_reg.Register(collector).ok());

    // The first gathering has nothing to learn from.
    const Outcome first = Gather(ahead_reg, expo::Ahead::kGzipText);
    EXPECT_TRUE(first.ahead.empty());
    n = 0;
    EXPECT_EQ(first.text, Gather(plain_reg, expo::Ahead::kNothing).text);

    twist = c.twist;
    n = 1;
    const Outcome second = Gather(ahead_reg, expo::Ahead::kGzipText);
    EXPECT_EQ(second.ahead, c.ahead);
    n = 1;
    const Outcome reference = Gather(plain_reg, expo::Ahead::kNothing);
    EXPECT_TRUE(reference.ahead.empty());
    EXPECT_EQ(second.text, reference.text);
    if (c.twist == Twist::kRepeatedRowInFinished) {
      EXPECT_NE(second.text.find("was collected before with the same name and label values"),
                std::string::npos)
          << second.text;
    } else {
      EXPECT_EQ(second.text.rfind("# HELP pg_a1 a1\n", 0), 0u) << second.text.substr(0, 200);
      EXPECT_NE(second.text.find("pg_c1 2\n"), std::string::npos) << "values of this gathering";
      // The counter, compressed ahead, is served as a counter; the others stay gauges.
      EXPECT_NE(second.text.find("# TYPE pg_a5_total counter\n"), std::string::npos);
      EXPECT_NE(second.text.find("# TYPE pg_a4 gauge\n"), std::string::npos);
    }
  }
}

TEST(CompressAhead, NothingIsCompressedAheadUnlessAsked) {
  const Areas areas;
  int n = 0;
  expo::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
                   areas.Send(sink, ++n, Twist::kNone);
                 }))
                  .ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Gather(reg, expo::Ahead::kNothing).ahead.empty());
}

}  // namespace
