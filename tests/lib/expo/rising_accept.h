// A large Accept header whose qualities rise from entry to entry: the order that costs most to
// put in order of preference. Shared by the negotiation test and its benchmark.
#pragma once

#include <cstdio>
#include <string>

namespace expo_test {

// What the top level of RisingQualityAccept selects: the text format, with the escaping named by
// the entry just before it.
inline constexpr const char* kRisingAcceptType =
    "text/plain; version=0.0.4; charset=utf-8; escaping=dots";

// At most `bytes` bytes of short entries, four to a quality level, rising level by level. Every
// 500th level also holds the delimited protobuf format with escaping "values", which would be
// chosen if an earlier entry were ranked above a later one; the last level, quality 1, holds an
// escaping "dots", then text/plain, then the protobuf text format, which would be chosen if
// entries of equal quality lost their order or the end of the header were dropped.
inline std::string RisingQualityAccept(size_t bytes) {
  const std::string top =
      "application/json;escaping=dots;q=1,text/plain;version=0.0.4;q=1,"
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text;q=1";
  std::string header;
  std::string level;
  for (int n = 1; n < 1000000; ++n) {
    char q[16];
    std::snprintf(q, sizeof q, "q=0.%06d,", n);
    level.clear();
    if (n % 500 == 0) {
      level +=
          "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
          "encoding=delimited;escaping=values;";
      level += q;
    }
    for (int i = 0; i < 4; ++i) (level += "a/b;") += q;
    if (header.size() + level.size() + top.size() > bytes) break;
    header += level;
  }
  return header + top;
}

}  // namespace expo_test
