/*
 * Drives ServeMetrics with Accept and Accept-Encoding values over a small registry and holds
 * status, headers and body against what the encoders make of the same samples when called
 * directly. That works because the registry's collector sends the same samples on each gathering,
 * so a body served from one can be compared with the encoding of another. Gzip bodies are inflated
 * first. The last test puts expo::Gzip through a round trip without a registry.
 */
#include <gtest/gtest.h>

#include <random>

#include "delimited.h"
#include "expo/encode.h"
#include "expo/handler.h"
#include "expo/metrics.pb.h"
#include "fixtures.h"
#include "gunzip.h"

namespace {

using expo::NewDesc;
using expo_test::Gauge;
using expo_test::Gunzip;
using expo_test::RegistryOf;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Two families: 300 rows of one, then the single pg_up, 301 metrics in all. The many near-equal
// rows give gzip something to shrink, which the size check on compressed bodies needs.
std::unique_ptr<expo::Registry> Sample() {
  auto d = NewDesc("pg_stat_database_xact_commit", "Transactions committed.",
                   {"instance", "uri", "datname"});
  std::vector<expo::Sample> s;
  for (int i = 0; i < 300; ++i) {
    s.push_back(Gauge(d, {"main", "host=h", "db" + std::to_string(i)}, i * 1000.0));
  }
  s.push_back(Gauge(NewDesc("pg_up", "Up.", {}), {}, 1));
  return RegistryOf(std::move(s));
}

// Gathers afresh instead of reusing the served data, so it gives the expected body independently
// of ServeMetrics.
std::string PlainText(const expo::Registry& reg) {
  auto fams = reg.Gather();
  std::string t;
  expo::EncodeText(*fams, t);
  return t;
}

TEST(ServeMetrics, PlainScrape) {
  auto reg = Sample();
  auto r = expo::ServeMetrics(*reg, "", "");
  EXPECT_EQ(r.status, 200);
  // The whole list is compared, so a stray Content-Encoding header would fail here too.
  EXPECT_EQ(r.headers,
            (Headers{{"Content-Type",
                      "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"}}));
  EXPECT_EQ(r.body, PlainText(*reg));
  // The row for i = 299, whose value is 299 * 1000. Its labels come out in name order, although
  // the descriptor lists instance, uri, datname.
  EXPECT_NE(r.body.find("pg_stat_database_xact_commit{datname=\"db299\",instance=\"main\","
                        "uri=\"host=h\"} 299000\n"),
            std::string::npos);
}

TEST(ServeMetrics, CompressionFollowsAcceptEncoding) {
  auto reg = Sample();
  const std::string plain = PlainText(*reg);
  struct Case {
    std::string accept_encoding;
    bool gzip;
  };
  // Gzip has to be preferred, not merely allowed: "gzip, identity" and "*" are ties and stay
  // plain, while "identity;q=0.5, gzip" puts 1 against 0.5 and compresses.
  const Case cases[] = {
      {"gzip", true},
      {"", false},
      {"gzip, identity", false},
      {"*", false},
      {"gzip;q=0", false},
      {"gzip, deflate, br", true},
      {"identity;q=0.5, gzip", true},
  };
  for (const auto& c : cases) {
    auto r = expo::ServeMetrics(*reg, "text/plain", c.accept_encoding);
    EXPECT_EQ(r.status, 200);
    Headers want{
        {"Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"}};
    // Appended second, as the comparison of header lists depends on their order.
    if (c.gzip) want.emplace_back("Content-Encoding", "gzip");
    EXPECT_EQ(r.headers, want) << c.accept_encoding;
    if (c.gzip) {
      // Fatal on a short body, because the next lines index into it; 10 bytes is the fixed part of
      // a gzip header.
      ASSERT_GE(r.body.size(), 10u);
      EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>(r.body[1]), 0x8b);
      EXPECT_LT(r.body.size(), plain.size());
      EXPECT_EQ(Gunzip(r.body), plain);
    } else {
      EXPECT_EQ(r.body, plain) << c.accept_encoding;
    }
  }
}

TEST(ServeMetrics, DelimitedScrapeAsPrometheusAsksForIt) {
  auto reg = Sample();
  const std::string accept =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
      "delimited,application/openmetrics-text;version=1.0.0;q=0.8,application/"
      "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
  for (const bool gz : {false, true}) {
    auto r = expo::ServeMetrics(*reg, accept, gz ? "gzip" : "");
    EXPECT_EQ(r.status, 200);
    Headers want{{"Content-Type",
                  "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                  "encoding=delimited; escaping=underscores"}};
    if (gz) want.emplace_back("Content-Encoding", "gzip");
    EXPECT_EQ(r.headers, want);
    // Compression wraps the whole delimited stream, not each message, so it is undone once before
    // any length prefix is read.
    const std::string data = gz ? Gunzip(r.body) : r.body;
    std::vector<std::string> names;
    size_t metrics = 0;
    for (const auto& mf : expo_test::DecodeDelimited(data)) {
      names.push_back(mf.name());
      metrics += static_cast<size_t>(mf.metric_size());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"pg_stat_database_xact_commit", "pg_up"}));
    // 300 database rows and the one pg_up, so no row was lost or doubled between the messages.
    EXPECT_EQ(metrics, 301u);
  }
}

TEST(ServeMetrics, ProtoTextFormats) {
  auto reg = Sample();
  auto fams = reg->Gather();
  ASSERT_TRUE(fams.ok());
  std::string text, compact;
  expo::EncodeProtoText(*fams, text);
  expo::EncodeProtoCompact(*fams, compact);
  const std::string base =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  auto r = expo::ServeMetrics(*reg, base + ";encoding=text", "");
  EXPECT_EQ(r.headers[0].second,
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text; escaping=underscores");
  EXPECT_EQ(r.body, text);
  // The escaping asked for shows in the content type, while the body still equals the encoder's
  // output, which was given no scheme.
  r = expo::ServeMetrics(*reg, base + ";encoding=compact-text;escaping=allow-utf-8", "");
  EXPECT_EQ(r.headers[0].second,
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text; escaping=allow-utf-8");
  EXPECT_EQ(r.body, compact);
}

TEST(Gzip, RoundTripsSmallEmptyAndLargeInput) {
  // Noise does not compress, so its output spans many of the compressor's output chunks.
  std::string noise(3 << 20, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(1);
  for (auto& c : noise) c = static_cast<char>(rng());
  // The doubled noise repeats only after 3 MiB, far beyond deflate's 32 KiB window, so its second
  // half compresses no better than the first.
  for (const std::string& in :
       {std::string(), std::string("x"), std::string(100000, 'a'), noise, noise + noise}) {
    auto z = expo::Gzip(in);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(Gunzip(*z), in);
  }
}

}  // namespace
