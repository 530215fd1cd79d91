/*
 * Feeds Accept and Accept-Encoding headers to the two negotiation functions and checks what they
 * pick. A format case checks both the chosen format and the full content type, since the type also
 * carries the escaping scheme, which can come from a different entry than the format. The cases
 * share no state, and each failure prints its header. One further test uses a header close to 1
 * MiB, to cover the ranking of a great many entries.
 */
#include <gtest/gtest.h>

#include "expo/negotiate.h"
#include "lib/expo/rising_accept.h"

namespace {

using expo::Encoding;
using expo::Format;

// This and the three types below are the replies when no known escaping is asked for. All end in
// the word underscores, which WithEscaping relies on to find the part it replaces.
const std::string kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
const std::string kDelim =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";
const std::string kPbText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
    "escaping=underscores";
const std::string kPbCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text; escaping=underscores";
// A macro and not a std::string, so that it joins with the literals beside it in the table. It has
// no spaces after its semicolons, unlike the types in the replies; the cases with spaces are
// written out.
#define PB "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

// The expected type with another scheme: kText and "dots" give a type ending in escaping=dots. The
// 11 is the length of "underscores". The type must contain that word, or replace throws on the
// position rfind returns. It is taken by value, so the shared constants stay as they are.
std::string WithEscaping(std::string type, const std::string& scheme) {
  return type.replace(type.rfind("underscores"), 11, scheme);
}

// Entries are ranked first and then tried in that order until one selects a format; if none does,
// the reply is text. Escaping is picked up along the way, also from entries that select nothing.
TEST(NegotiateFormat, AcceptHeaders) {
  struct Case {
    std::string accept;
    Format format;
    std::string type;
  };
  // Two rows traced. In "application/json;escaping=dots;q=0.1,text/plain" the second entry has
  // quality 1 and ranks first, so it selects text before dots is seen, and underscores stays. With
  // "application/json;escaping=values,text/plain" both have quality 1, the JSON entry is passed
  // first, and its values scheme is kept. The row with q=abc shows that an unreadable quality does
  // not count as the default 1, or it would beat text/plain at 0.5.
  const Case cases[] = {
      {"", Format::kText, kText},
      // What Prometheus 2.42 sends by default, and with native histograms switched on.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText, kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "delimited,application/openmetrics-text;version=1.0.0;q=0.8,application/"
       "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kProtoDelimited, kDelim},
      {PB ";encoding=delimited", Format::kProtoDelimited, kDelim},
      {PB ";encoding=text", Format::kProtoText, kPbText},
      {PB ";encoding=compact-text", Format::kProtoCompact, kPbCompact},
      // Spaces around parts and parameters, as in the type we send ourselves.
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       Format::kProtoDelimited, kDelim},
      {" text/plain ; version=0.0.4 ", Format::kText, kText},
      {"text/plain", Format::kText, kText},
      // Entries that select nothing are skipped.
      {PB ";encoding=json", Format::kText, kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText,
       kText},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText, kText},
      {"text/plain;version=0.0.5," PB ";encoding=delimited", Format::kProtoDelimited, kDelim},
      {"text/plain;version=1.0.0," PB ";encoding=compact-text", Format::kProtoCompact, kPbCompact},
      {"application/openmetrics-text;version=1.0.0", Format::kText, kText},
      {"application/json", Format::kText, kText},
      {"*/*", Format::kText, kText},
      {"text/*," PB ";encoding=text", Format::kProtoText, kPbText},
      {"*/*;q=0.9," PB ";encoding=delimited;q=0.05", Format::kProtoDelimited, kDelim},
      {"garbage,,;;/,a/b/c," PB ";encoding=delimited", Format::kProtoDelimited, kDelim},
      // Order of preference: quality first, the client's order among equals.
      {"text/plain;version=0.0.4;q=0.3," PB ";encoding=delimited;q=0.7", Format::kProtoDelimited,
       kDelim},
      {PB ";encoding=delimited;q=0.3,text/plain;q=0.7", Format::kText, kText},
      {"text/plain," PB ";encoding=delimited", Format::kText, kText},
      {PB ";encoding=text," PB ";encoding=delimited", Format::kProtoText, kPbText},
      {"text/plain;q=0.5," PB ";encoding=delimited;q=abc", Format::kText, kText},
      {PB ";encoding=delimited;q=0.2,text/plain;q=0.1", Format::kProtoDelimited, kDelim},
      // The escaping parameter: the last known scheme up to the selecting entry.
      {"text/plain;escaping=allow-utf-8", Format::kText, WithEscaping(kText, "allow-utf-8")},
      {PB ";encoding=delimited;escaping=dots", Format::kProtoDelimited,
       WithEscaping(kDelim, "dots")},
      {"text/plain;escaping=values", Format::kText, WithEscaping(kText, "values")},
      {"text/plain;escaping=underscores", Format::kText, kText},
      {"text/plain;escaping=bogus", Format::kText, kText},
      {"application/json;escaping=values,text/plain;escaping=dots", Format::kText,
       WithEscaping(kText, "dots")},
      {"application/json;escaping=values,text/plain", Format::kText, WithEscaping(kText, "values")},
      {"application/json;escaping=values,text/plain;escaping=bogus", Format::kText,
       WithEscaping(kText, "values")},
      {"text/plain;escaping=values,application/json;escaping=dots", Format::kText,
       WithEscaping(kText, "values")},
      {"application/json;escaping=dots;q=0.1,text/plain", Format::kText, kText},
      {"application/json;escaping=allow-utf-8", Format::kText, WithEscaping(kText, "allow-utf-8")},
      // A concrete entry goes before a wildcard one whatever their qualities, so the wildcard's
      // escaping comes too late.
      {"*/*;q=0.9;escaping=dots,text/plain;q=0.5", Format::kText, kText},
      {"text/*;escaping=values;q=0.8,*/plain;escaping=dots;q=0.9,text/plain;q=0.1", Format::kText,
       kText},
      // A quality that is not a number is lower than none, and higher than none.
      {"text/plain;q=nan," PB ";encoding=delimited;q=0.5", Format::kText, kText},
      {PB ";encoding=delimited;q=0.5,text/plain;q=nan", Format::kProtoDelimited, kDelim},
  };
  // The expectations are non-fatal, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    const auto n = expo::NegotiateFormat(c.accept);
    EXPECT_EQ(n.format, c.format) << c.accept;
    EXPECT_EQ(n.content_type, c.type) << c.accept;
  }
}

// The largest header a request may carry, its qualities rising entry by entry: every entry counts,
// the end of the header included, and the order among equals holds.
TEST(NegotiateFormat, LargestHeaderOfRisingQualities) {
  // Rising qualities put each better entry behind the worse ones, the costliest order for any
  // method that places entries one by one.
  const std::string header = expo_test::RisingQualityAccept(1 << 20);
  // Keeps the header within 512 bytes of the 1 MiB bound, that is over 1,048,064 bytes, so a
  // change to the builder cannot quietly turn this into a test of a short header.
  ASSERT_GT(header.size(), (1u << 20) - 512);
  ASSERT_LE(header.size(), 1u << 20);
  const auto n = expo::NegotiateFormat(header);
  EXPECT_EQ(n.format, Format::kText);
  // Checks the escaping as well as the format, since the right format alone could also come from
  // the fallback to text.
  EXPECT_EQ(n.content_type, expo_test::kRisingAcceptType);
}

// The choice is between identity and gzip only; other codings such as br or deflate are passed
// over, and identity is the answer when nothing listed can be used.
TEST(NegotiateEncoding, AcceptEncodingHeaders) {
  struct Case {
    std::string header;
    Encoding want;
  };
  // Gzip needs a strictly higher quality than identity: 0.5 against 0.4 wins, 1.0 against 1 is a
  // tie and loses. When the header does not mention identity, even gzip;q=0.001 is enough, but q=0
  // refuses gzip. In "*;q=0.5, gzip" the wildcard gives identity 0.5 and gzip has 1. Coding names
  // match whatever their case, yet x-gzip is not taken for gzip.
  const Case cases[] = {
      {"", Encoding::kIdentity},
      {"gzip", Encoding::kGzip},
      {"identity", Encoding::kIdentity},
      {"gzip, identity", Encoding::kIdentity},  // equal quality: the earlier offer
      {"identity, gzip", Encoding::kIdentity},
      {"gzip;q=1.0, identity;q=1", Encoding::kIdentity},
      {"*", Encoding::kIdentity},
      {"*;q=0.5, gzip", Encoding::kGzip},
      {"gzip;q=0.5, identity;q=0.4", Encoding::kGzip},
      {"gzip;q=0.4, identity;q=0.5", Encoding::kIdentity},
      {"gzip;q=0", Encoding::kIdentity},
      {"identity;q=0, *;q=0", Encoding::kIdentity},
      {"identity;q=0, gzip;q=0.1", Encoding::kGzip},
      {"identity;q=0, *", Encoding::kIdentity},
      {"gzip;q=0.001", Encoding::kGzip},
      {"gzip, deflate, br", Encoding::kGzip},
      {"deflate, br", Encoding::kIdentity},
      {"x-gzip", Encoding::kIdentity},
      {"GZip", Encoding::kGzip},
      {"  gzip ;  q=0.8 ,identity;q=0.7", Encoding::kGzip},
  };
  for (const auto& c : cases) EXPECT_EQ(expo::NegotiateEncoding(c.header), c.want) << c.header;
}

}  // namespace
