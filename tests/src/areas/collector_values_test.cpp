// What a user's collector sends as the exporter runs it on a real server: label, value and info
// columns, NULLs, the special float and numeric values on every major, values that are no
// numbers, repeated label sets and labels that are not UTF-8, each with its health samples; and
// values equal to what psql reads of the same statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "src/areas/collector_support.h"

namespace collector_test {
namespace {

// One expected sample in a form that is easy to write by hand; Expected turns it into the Got
// tuples that SamplesOf makes.
struct Want {
  std::string family;
  std::vector<std::string> labels;  // after instance and uri
  double value;
};

// Takes each value through ValueText and sorts, exactly as SamplesOf does, so the two vectors
// compare with == whatever order the samples were sent in. Duplicates stay in, so a sample sent
// twice fails the comparison.
std::vector<Got> Expected(const std::vector<Want>& want) {
  std::vector<Got> out;
  for (const Want& w : want) out.emplace_back(w.family, w.labels, ValueText(w.value));
  std::sort(out.begin(), out.end());
  return out;
}

// Can be expected like any other value because the comparison is of text: as doubles, NaN would
// not equal itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The entries of kCases name these fields in designated initializers, which C++ accepts only in
// the order of declaration, so moving a field here means reordering the entries too.
struct Case {
  const char* name;
  std::string sql;
  std::vector<CollectorColumn> columns;
  std::vector<Want> want;  // every sample of the vx_ families
  // Counts rows, not samples: a dropped row with three value columns still adds one.
  size_t dropped = 0;
  std::string debug_line = {};  // logged by the scrape, when set
  // With 14, a server of major 13 takes the failure branch of the test and one of 14 the normal
  // one; 0 lets every major take the normal one.
  int min_major = 0;            // older servers refuse the statement
};

// Family names here must start with vx_, the prefix by which the test picks out the collector's
// samples. Integers arrive as doubles, so -9007199254740993, one past 2^53 in size, lies halfway
// between two doubles and is expected as the even neighbour, -9007199254740992. For repeated
// labels, the rows a, b, a, a, b keep the first two and drop three.
const Case kCases[] = {
    {.name = "labels and integers",
     .sql = "SELECT * FROM (VALUES ('a', 'x', 1::int2, 2::int4, 3::int8, 4::oid), "
            "('b', 'y', -5::int2, 2147483647::int4, -9007199254740993::int8, 4294967295::oid)) "
            "v(l, m, i2, i4, i8, o)",
     .columns = {Label("l"), Label("m"), Gauge("i2", "vx_i2"), Counter("i4", "vx_i4_total"),
                 Gauge("i8", "vx_i8"), Gauge("o", "vx_oid")},
     .want = {{"vx_i2", {"a", "x"}, 1},
              {"vx_i4_total", {"a", "x"}, 2},
              {"vx_i8", {"a", "x"}, 3},
              {"vx_oid", {"a", "x"}, 4},
              {"vx_i2", {"b", "y"}, -5},
              {"vx_i4_total", {"b", "y"}, 2147483647},
              {"vx_i8", {"b", "y"}, -9007199254740992.0},
              {"vx_oid", {"b", "y"}, 4294967295.0}}},
    {.name = "floats and numerics",
     .sql = "SELECT * FROM (VALUES ('a', 0.5::float4, -0.25::float8, 1e300::float8, "
            "12345678901234567890.5::numeric, -0.001::numeric)) v(l, f4, f8, big, n, small)",
     .columns = {Label("l"), Gauge("f4", "vx_f4"), Gauge("f8", "vx_f8"), Gauge("big", "vx_big"),
                 Gauge("n", "vx_n"), Gauge("small", "vx_small")},
     .want = {{"vx_f4", {"a"}, 0.5},
              {"vx_f8", {"a"}, -0.25},
              {"vx_big", {"a"}, 1e300},
              {"vx_n", {"a"}, 12345678901234567890.5},
              {"vx_small", {"a"}, -0.001}}},
    {.name = "a NULL label is the empty label, which a later empty text repeats",
     .sql = "SELECT * FROM (VALUES (NULL::text, 1), ('', 2), ('c', 3)) v(l, n)",
     .columns = {Label("l"), Gauge("n", "vx_n")},
     .want = {{"vx_n", {""}, 1}, {"vx_n", {"c"}, 3}},
     .dropped = 1},
    {.name = "a NULL value skips its own sample only",
     .sql = "SELECT * FROM (VALUES ('a', NULL::int8, 1.5::float8), ('b', 2, NULL)) v(l, i, f)",
     .columns = {Label("l"), Gauge("i", "vx_i"), Gauge("f", "vx_f")},
     .want = {{"vx_f", {"a"}, 1.5}, {"vx_i", {"b"}, 2}}},
    {.name = "bool is 1 or 0",
     .sql = "SELECT * FROM (VALUES ('t', true), ('f', false), ('n', NULL::bool)) v(l, b)",
     .columns = {Label("l"), Gauge("b", "vx_b")},
     .want = {{"vx_b", {"t"}, 1}, {"vx_b", {"f"}, 0}}},
    {.name = "float8 NaN and infinities",
     .sql = "SELECT * FROM (VALUES ('nan', 'NaN'::float8), ('inf', 'Infinity'::float8), "
            "('-inf', '-Infinity'::float8)) v(l, f)",
     .columns = {Label("l"), Gauge("f", "vx_f")},
     .want = {{"vx_f", {"nan"}, kNaN}, {"vx_f", {"inf"}, kInf}, {"vx_f", {"-inf"}, -kInf}}},
    {.name = "float4 NaN and infinities",
     .sql = "SELECT * FROM (VALUES ('nan', 'NaN'::float4), ('inf', 'Infinity'::float4), "
            "('-inf', '-Infinity'::float4)) v(l, f)",
     .columns = {Label("l"), Gauge("f", "vx_f")},
     .want = {{"vx_f", {"nan"}, kNaN}, {"vx_f", {"inf"}, kInf}, {"vx_f", {"-inf"}, -kInf}}},
    {.name = "numeric NaN",
     .sql = "SELECT * FROM (VALUES ('nan', 'NaN'::numeric), ('x', 1.25)) v(l, n)",
     .columns = {Label("l"), Gauge("n", "vx_n")},
     .want = {{"vx_n", {"nan"}, kNaN}, {"vx_n", {"x"}, 1.25}}},
    {.name = "numeric infinities",
     .sql = "SELECT * FROM (VALUES ('inf', 'Infinity'::numeric), ('-inf', '-Infinity'::numeric)) "
            "v(l, n)",
     .columns = {Label("l"), Gauge("n", "vx_n")},
     .want = {{"vx_n", {"inf"}, kInf}, {"vx_n", {"-inf"}, -kInf}},
     .min_major = 14},
    {.name = "an info column's text is one more label, of value 1",
     .sql = "SELECT * FROM (VALUES ('a', 'v1.2 (build x)', 3), ('b', NULL, 4)) v(l, version, n)",
     .columns = {Label("l"), Info("version", "vx_build_info"), Gauge("n", "vx_n")},
     .want = {{"vx_n", {"a"}, 3},
              {"vx_n", {"b"}, 4},
              {"vx_build_info", {"a", "v1.2 (build x)"}, 1},
              {"vx_build_info", {"b", ""}, 1}}},
    {.name = "a text value column sends nothing",
     .sql = "SELECT 'a' AS l, 'oops'::text AS t, 7 AS n",
     .columns = {Label("l"), Gauge("t", "vx_t"), Gauge("n", "vx_n")},
     .want = {{"vx_n", {"a"}, 7}},
     .debug_line = "Collector vx_case: column t is of type 25, not a number: it sends no samples"},
    {.name = "a repeated label set: the first row wins",
     .sql = "SELECT * FROM (VALUES ('a', 1), ('b', 2), ('a', 3), ('a', 4), ('b', 5)) v(l, n)",
     .columns = {Label("l"), Gauge("n", "vx_n")},
     .want = {{"vx_n", {"a"}, 1}, {"vx_n", {"b"}, 2}},
     .dropped = 3},
    {.name = "a first row without values still holds its label set",
     .sql = "SELECT * FROM (VALUES ('a', NULL::int), ('a', 5)) v(l, n)",
     .columns = {Label("l"), Gauge("n", "vx_n")},
     .want = {},
     .dropped = 1},
    {.name = "a label that is not UTF-8 drops its row",
     .sql =
         "SELECT * FROM (VALUES ('\\xff'::bytea, 1), ('\\x61'::bytea, 2), ('\\xc3a9'::bytea, 3)) "
         "v(l, n)",
     .columns = {Label("l"), Gauge("n", "vx_n")},
     .want = {{"vx_n", {"a"}, 2}, {"vx_n", {"\xc3\xa9"}, 3}},
     .dropped = 1},
    {.name = "an info text that is not UTF-8 drops its row",
     .sql = "SELECT * FROM (VALUES ('a', '\\xfe'::bytea, 1), ('b', '\\x62'::bytea, 2)) v(l, i, n)",
     .columns = {Label("l"), Info("i", "vx_info"), Gauge("n", "vx_n")},
     .want = {{"vx_n", {"b"}, 2}, {"vx_info", {"b", "b"}, 1}},
     .dropped = 1},
    {.name = "discarded and undeclared columns send nothing",
     .sql = "SELECT 'a' AS l, 1 AS kept, 2 AS dropped, 3 AS other",
     .columns = {Label("l"), Gauge("kept", "vx_kept"), Discard("dropped")},
     .want = {{"vx_kept", {"a"}, 1}}},
};

// Holds no state; it exists to carry the server's major as the test's parameter.
class CollectorValues : public testing::TestWithParam<int> {};

// Runs all the cases against one cluster of the major, each with a collector and an exporter of
// its own, so that nothing kept by one case's exporter reaches the next and all can share the name
// vx_case.
TEST_P(CollectorValues, EachCaseSendsItsSamplesAndHealth) {
  const int major = GetParam();
  rig::PgCluster& c = areas_test::Cluster(major);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Must be declared before the exporter: the exporter is given plain pointers into it, and
    // locals are destroyed in reverse order, so the exporter goes first.
    Declared d;
    d.Add(MakeCollector("vx_case", k.sql, k.columns));
    auto exp = NewExporter(areas_test::Open(Dsn(c)), d);
    // Taken just before the scrape, so that the same line logged for an earlier case or another
    // major is not counted below.
    const size_t mark = LogCapture::Get().Mark();
    auto sink = Scrape(*exp);
    // Comparing the optional with 0 also demands that the sample exists: a collector that fails
    // still reports its health, unlike one that is switched off.
    if (major < k.min_major) {
      // The server refuses the statement: the collector fails and sends nothing.
      EXPECT_EQ(SamplesOf(*sink, "vx_"), std::vector<Got>{});
      EXPECT_EQ(Health(*sink, kSuccess, "vx_case"), 0);
      continue;
    }
    // An exact comparison, so a sample too many fails as surely as one missing.
    EXPECT_EQ(SamplesOf(*sink, "vx_"), Expected(k.want));
    EXPECT_EQ(Health(*sink, kSuccess, "vx_case"), 1);
    // Expected even when nothing was dropped: the sample must then be there with value 0.
    EXPECT_EQ(Health(*sink, kDropped, "vx_case"), static_cast<double>(k.dropped));
    EXPECT_TRUE(Health(*sink, kDuration, "vx_case").has_value());
    // A counter column's family is a counter; every other family a gauge.
    for (const CollectorColumn& col : k.columns) {
      // A column without a family has no samples to look up.
      if (col.name.empty()) continue;
      const auto type =
          col.usage == Usage::kCounter ? expo::MetricType::kCounter : expo::MetricType::kGauge;
      // Passes when the family has no samples at all, as for the text column; whether samples are
      // missing is settled by the comparison with the wanted ones above.
      for (const auto* s : sink->Named(col.name)) EXPECT_EQ(s->desc->type, type) << col.name;
    }
    if (!k.debug_line.empty()) {
      // Exactly one line: the message must come once for the scrape.
      EXPECT_EQ(LogCapture::Get().Lines(mark, k.debug_line).size(), 1u)
          << LogCapture::Get().Since(mark);
    }
  }
}

// Makes one test per major, named by MajorName, such as pg15 for 15.
INSTANTIATE_TEST_SUITE_P(Majors, CollectorValues, testing::ValuesIn(rig::Majors()), MajorName);

// psql's text of a value column as a double: t and f are 1 and 0.
double PsqlNumber(const std::string& text) {
  if (text == "t") return 1;
  if (text == "f") return 0;
  // Follows strtod beyond the range of a double: the numeric 1e400 becomes infinity and -1e-400 a
  // zero. Text that is no number would quietly become 0, so the statement may hold only numbers
  // and bools.
  return std::strtod(text.c_str(), nullptr);
}

// Runs one statement twice, through the exporter and through psql, and takes the expected values
// from psql's output, so the limits and roundings of each type need no numbers worked out by hand.
TEST(CollectorValuesTest, ValuesAreWhatPsqlReadsOfTheSameStatement) {
  rig::PgCluster& c = areas_test::Cluster();
  // Must name the value columns of the statement below in its order, without the label r.
  const std::vector<std::string> columns = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  // PostgreSQL names a cast of a plain column after that column, so the results are still called a
  // to k. The float4 0.1 shows what is at stake: psql prints 0.1, so the sample must be the double
  // 0.1 and not the widened 0.10000000149011612.
  const std::string sql =
      "SELECT r, a::int2, b::int4, c::int8, d::oid, e::float4, f::float4, g::float8, "
      "h::float8, i::numeric, j::numeric, k::bool FROM (VALUES "
      "('1', '32767', '-2147483648', '9223372036854775807', '4294967295', '0.1', "
      "'3.4028235e38', '0.1', '1.7976931348623157e308', '0.1', "
      "'123456789012345678901234567890.123456789', 't'), "
      "('2', '-32768', '0', '-9223372036854775808', '0', '1.17549435e-38', '-16777217', "
      "'5e-324', '-2.2250738585072014e-308', '0.3333333333333333333333333333333', '-7', 'f'), "
      "('3', '12', '7', '1234567890123', '16384', '2.5', '1e-45', '1e22', '123.456e-7', "
      "'1e-300', '99.99', 't'), "
      // Numerics beyond a double's range either way.
      "('4', '0', '0', '0', '0', '-0', '0', '-0', '0', '1e400', '-1e-400', 'f')) "
      "v(r, a, b, c, d, e, f, g, h, i, j, k)";
  // The label r differs in each row; without it the four rows would share one label set and only
  // the first would be sent.
  std::vector<CollectorColumn> uc = {Label("r")};
  for (const auto& col : columns) uc.push_back(Gauge(col, "vx_" + col));
  Declared d;
  d.Add(MakeCollector("vx_psql", sql, uc));
  auto exp = NewExporter(areas_test::Open(Dsn(c)), d);
  auto sink = Scrape(*exp);
  // Stops here if the collector failed, since the comparison below would then only show every
  // sample missing.
  ASSERT_EQ(Health(*sink, kSuccess, "vx_psql"), 1);

  // Naming the columns fixes their order: r is row[0] and columns[i] is row[i + 1].
  std::string list = "r";
  for (const auto& col : columns) list += ", " + col;
  const auto rows = areas_test::PsqlRows(c.Psql("SELECT " + list + " FROM (" + sql + ") q"));
  ASSERT_EQ(rows.size(), 4u);
  std::vector<Want> want;
  for (const auto& row : rows) {
    // Guards the indexing below: eleven values and the label make twelve fields.
    ASSERT_EQ(row.size(), columns.size() + 1);
    for (size_t i = 0; i < columns.size(); ++i) {
      // Row 3 with its b of 7 gives vx_b with label 3 and value 7. Four rows of eleven values,
      // none of them NULL, make 44 samples.
      want.push_back({"vx_" + columns[i], {row[0]}, PsqlNumber(row[i + 1])});
    }
  }
  EXPECT_EQ(SamplesOf(*sink, "vx_"), Expected(want));
}

}  // namespace
}  // namespace collector_test
