/*
 * Makes gatherings fail and pins the exact text of the errors and of the HTTP reply built from
 * them. One test runs a table of small collectors, each alone in a new registry, first through
 * Gather and then through ServeMetrics; the other mixes good and bad samples in one gathering and
 * checks how the errors are ordered and joined. Both compare whole strings, so a change of
 * wording, spacing or label order in a message has to be made here too.
 */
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

using expo::MetricType;
using expo::NewDesc;
using expo_test::Counter;
using expo_test::FuncCollector;
using expo_test::Gauge;
using expo_test::RawSample;
using expo_test::RegistryOf;

const std::string kPrefix = "An error has occurred while serving metrics:\n\n";

// Each gathering problem, with the exact body of the failure reply.
TEST(Gather, EachErrorFailsTheReplyWithItsText) {
  // The pg_y descriptors are variations on k1: k2, kj and kc differ from it in one property each
  // (help, label names, type), while kc_two and kc_dims differ in two, which shows which mismatch
  // is reported when both apply. The lambdas below capture them by reference, so they must stay in
  // scope until the last case has run.
  auto iu = NewDesc("pg_x", "h", {"instance", "uri"});
  auto k1 = NewDesc("pg_y", "one", {"k"});
  auto k2 = NewDesc("pg_y", "two", {"k"});
  auto kj = NewDesc("pg_y", "one", {"k", "j"});
  auto kc = NewDesc("pg_y", "one", {"k"}, MetricType::kCounter);
  auto kc_two = NewDesc("pg_y", "two", {"k"}, MetricType::kCounter);
  auto kc_dims = NewDesc("pg_y", "one", {"k", "j"}, MetricType::kCounter);
  struct Case {
    const char* name;
    // Runs once for Gather and again for each ServeMetrics call, so it must send the same samples
    // every time and keep no state between runs.
    std::function<void(expo::SampleSink&)> send;
    std::string error;
  };
  const Case cases[] = {
      {"duplicate",
       [&](auto& s) {
         s.Send(Gauge(iu, {"a", "u"}, 1));
         // The values differ so that the message tells the two samples apart: value:2 means the
         // later one is reported and the first is kept.
         s.Send(Gauge(iu, {"a", "u"}, 2));
       },
       "collected metric \"pg_x\" { label:<name:\"instance\" value:\"a\" > label:<name:\"uri\" "
       "value:\"u\" > gauge:<value:2 > } was collected before with the same name and label "
       "values"},
      {"other help",
       [&](auto& s) {
         s.Send(Gauge(k1, {"a"}, 1));
         // The first sample of a family sets the help that later ones are held to, hence "two" is
         // wrong and "one" is expected.
         s.Send(Gauge(k2, {"b"}, 2));
       },
       "collected metric \"pg_y\" { label:<name:\"k\" value:\"b\" > gauge:<value:2 > } has help "
       "\"two\" but should have \"one\""},
      {"counter after gauge",
       [&](auto& s) {
         s.Send(Gauge(k1, {"a"}, 1));
         s.Send(Counter(kc, {"b"}, 2));
       },
       "collected metric \"pg_y\" { label:<name:\"k\" value:\"b\" > counter:<value:2 > } has "
       "type counter but should have gauge"},
      {"gauge after counter",
       [&](auto& s) {
         s.Send(Counter(kc, {"a"}, 1));
         s.Send(Gauge(k1, {"b"}, 2));
       },
       "collected metric \"pg_y\" { label:<name:\"k\" value:\"b\" > gauge:<value:2 > } has "
       "type gauge but should have counter"},
      {"other type and other help: the help is reported",
       [&](auto& s) {
         s.Send(Gauge(k1, {"a"}, 1));
         s.Send(Counter(kc_two, {"b"}, 2));
       },
       "collected metric \"pg_y\" { label:<name:\"k\" value:\"b\" > counter:<value:2 > } has "
       "help \"two\" but should have \"one\""},
      {"other type and other label names: the type is reported",
       [&](auto& s) {
         s.Send(Gauge(k1, {"a"}, 1));
         // Labels are printed sorted by name, not in descriptor order: the values b, y for k, j
         // come out as j="y", then k="b".
         s.Send(Counter(kc_dims, {"b", "y"}, 2));
       },
       "collected metric \"pg_y\" { label:<name:\"j\" value:\"y\" > label:<name:\"k\" value:\"b\" "
       "> counter:<value:2 > } has type counter but should have gauge"},
      {"duplicate counter",
       [&](auto& s) {
         s.Send(Counter(kc, {"a"}, 1));
         s.Send(Counter(kc, {"a"}, 3));
       },
       "collected metric \"pg_y\" { label:<name:\"k\" value:\"a\" > counter:<value:3 > } was "
       "collected before with the same name and label values"},
      {"other label names",
       [&](auto& s) {
         s.Send(Gauge(k1, {"a"}, 1));
         s.Send(Gauge(kj, {"b", "y"}, 0.5));
       },
       "collected metric \"pg_y\" { label:<name:\"j\" value:\"y\" > label:<name:\"k\" value:\"b\" "
       "> gauge:<value:0.5 > } has label dimensions inconsistent with previously collected "
       "metrics in the same metric family"},
      {"label value not UTF-8",
       [&](auto& s) {
         // The literal is split because a hex escape takes in every hex digit after it, and
         // "\xffb" would be read as one escape. The message shows the same byte in two ways: \377
         // inside the printed sample and \xff in the quoted value at its end.
         s.Send(RawSample(k1,
                          {"a\xff"
                           "b"},
                          1));
       },
       "collected metric \"pg_y\" { label:<name:\"k\" value:\"a\\377b\" > gauge:<value:1 > } has "
       "a label named \"k\" whose value is not valid UTF-8: \"a\\xffb\""},
      {"wrong number of label values", [&](auto& s) { s.Send(RawSample(iu, {"a"}, 1)); },
       "inconsistent label cardinality: \"pg_x\" has 2 variable labels named [\"instance\" "
       "\"uri\"] but 1 values [\"a\"] were provided"},
      {"invalid metric name", [&](auto& s) { s.Send(Gauge(NewDesc("pg-x", "h", {}), {}, 1)); },
       "collected metric \"pg-x\" { gauge:<value:1 > } cannot be exposed: \"pg-x\" is not a "
       "valid metric name"},
      {"metric name starting with a digit",
       [&](auto& s) { s.Send(Gauge(NewDesc("1pg", "h", {}), {}, 1)); },
       "collected metric \"1pg\" { gauge:<value:1 > } cannot be exposed: \"1pg\" is not a valid "
       "metric name"},
      {"invalid label name",
       [&](auto& s) { s.Send(Gauge(NewDesc("pg_z", "h", {"1k"}), {"v"}, 1)); },
       "collected metric \"pg_z\" { label:<name:\"1k\" value:\"v\" > gauge:<value:1 > } cannot be "
       "exposed: \"1k\" is not a valid label name for metric \"pg_z\""},
      {"reserved label name",
       [&](auto& s) { s.Send(Gauge(NewDesc("pg_z", "h", {"__name__"}), {"v"}, 1)); },
       "collected metric \"pg_z\" { label:<name:\"__name__\" value:\"v\" > gauge:<value:1 > } "
       "cannot be exposed: \"__name__\" is not a valid label name for metric \"pg_z\""},
      {"repeated label name",
       [&](auto& s) {
         // Both labels keep their own value in the printed sample, v before w as sent.
         s.Send(Gauge(NewDesc("pg_z", "h", {"k", "k"}), {"v", "w"}, 1));
       },
       "collected metric \"pg_z\" { label:<name:\"k\" value:\"v\" > label:<name:\"k\" value:\"w\" "
       "> gauge:<value:1 > } cannot be exposed: duplicate label name \"k\" for metric \"pg_z\""},
      {"help not UTF-8", [&](auto& s) { s.Send(Gauge(NewDesc("pg_z", "bad\xc0", {}), {}, 1)); },
       "collected metric \"pg_z\" { gauge:<value:1 > } cannot be exposed: help text of metric "
       "\"pg_z\" is not valid UTF-8"},
      {"no descriptor", [&](auto& s) { s.Send(expo::Sample{}); },
       "collected a sample without a descriptor"},
      {"collector throws",
       [&](auto& s) {
         // A valid sample sent before the exception does not rescue the gathering, and adds no
         // error of its own.
         s.Send(Gauge(k1, {"a"}, 1));
         throw std::runtime_error("boom");
       },
       "collector failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expo::Registry reg;
    // A new registry for each case, since many cases reuse the name pg_y with descriptors that
    // conflict.
    ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>(c.send)).ok());
    expo::GatherErrors errs;
    auto fams = reg.Gather(&errs);
    ASSERT_FALSE(fams.ok());
    // A single error is the whole message, without the count line that several errors get.
    EXPECT_EQ(fams.error().message, c.error);
    EXPECT_EQ(errs.errors, std::vector<std::string>{c.error});

    for (const char* accept : {"",
                               "application/vnd.google.protobuf;proto=io.prometheus.client."
                               "MetricFamily;encoding=delimited"}) {
      // The failure reply is plain text whatever was asked for: with the protobuf Accept value and
      // gzip offered, the body is still uncompressed text and no encoding header is set.
      auto reply = expo::ServeMetrics(reg, accept, "gzip");
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.body, kPrefix + c.error + "\n");
      using H = std::vector<std::pair<std::string, std::string>>;
      // The parentheses keep the commas inside the braces from splitting the macro's arguments.
      EXPECT_EQ(reply.headers, (H{{"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"}}));
    }
  }
}
// Of seven samples four are at fault, and one failure must list them all. The order is not that of
// sending: the wrong label count comes first, then duplicates by family name, so pg_w with value 3
// precedes pg_x with value 2. Within pg_x, 2 and 4 keep the order they were sent in.
TEST(Gather, CollectsEveryErrorBeforeFailing) {
  auto iu = NewDesc("pg_x", "h", {"instance", "uri"});
  auto other = NewDesc("pg_w", "h", {"k"});
  auto reg = RegistryOf({
      Gauge(iu, {"a", "u"}, 1),
      RawSample(iu, {"a"}, 9),
      Gauge(other, {"k1"}, 1),
      Gauge(iu, {"a", "u"}, 2),
      Gauge(other, {"k1"}, 3),
      Gauge(iu, {"a", "u"}, 4),
      Gauge(iu, {"b", "u"}, 5),
  });
  const std::string dup_x =
      "collected metric \"pg_x\" { label:<name:\"instance\" value:\"a\" > label:<name:\"uri\" "
      "value:\"u\" > gauge:<value:%V > } was collected before with the same name and label values";
  // Takes the text by value, so dup_x keeps its %V for the next use; the deduced return type is a
  // string, not a reference to the local one.
  auto with = [](std::string s, const char* v) { return s.replace(s.find("%V"), 2, v); };
  const std::vector<std::string> want = {
      "inconsistent label cardinality: \"pg_x\" has 2 variable labels named [\"instance\" "
      "\"uri\"] but 1 values [\"a\"] were provided",
      "collected metric \"pg_w\" { label:<name:\"k\" value:\"k1\" > gauge:<value:3 > } was "
      "collected before with the same name and label values",
      with(dup_x, "2"),
      with(dup_x, "4"),
  };
  expo::GatherErrors errs;
  auto fams = reg->Gather(&errs);
  ASSERT_FALSE(fams.ok());
  EXPECT_EQ(errs.errors, want);
  std::string joined = "4 error(s) occurred:";
  for (const auto& e : want) joined += "\n* " + e;
  EXPECT_EQ(fams.error().message, joined);
  // This gathers the same samples again, and the count must still be 4: errors do not carry over
  // from the gathering before.
  auto reply = expo::ServeMetrics(*reg, "", "");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, kPrefix + joined + "\n");
}

}  // namespace
