#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "expo/encode.h"
#include "gunzip.h"

namespace {

// Exposition-like text: long runs of repeated names with varying numbers.
std::string Text(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += "pg_stat_user_tables_seq_scan_total{schema=\"public\",table=\"t" + std::to_string(i) +
           "\"} " + std::to_string(i * 7919 % 100003) + "\n";
  }
  out.resize(bytes);
  return out;
}

std::string Random(size_t bytes) {
  std::mt19937 gen(7);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One pass of zlib over the whole input at the default level: the size to stay close to.
size_t OnePassSize(const std::string& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::string out(n, '\0');
  EXPECT_EQ(
      compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION),
      Z_OK);
  return n;
}

struct Case {
  const char* name;
  std::string input;
  size_t piece;  // fed in pieces of this size, the last with finish
};

// Sizes around the 128 KiB unit the stream compresses at a time, fed whole and in pieces that
// do not line up with it.
std::vector<Case> Cases() {
  constexpr size_t kUnit = 128 * 1024;
  return {
      {"empty", "", 1},
      {"one byte", "x", 1},
      {"below a unit", Text(1000), 333},
      {"exactly a unit", Text(kUnit), kUnit},
      {"a unit and one byte", Text(kUnit + 1), kUnit},
      {"two units and a bit, in odd pieces", Text(2 * kUnit + 17), 65521},
      {"many units at once", Text(3'000'000), 3'000'000},
      {"many units in small pieces", Text(3'000'000), 4096},
      {"incompressible", Random(700'000), 100'000},
  };
}

TEST(GzipStream, OneMemberThatInflatesToTheInputAtAboutTheRatioOfOnePass) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    expo::GzipStream gz;
    ASSERT_TRUE(gz.ok());
    std::string out;
    size_t at = 0;
    do {
      const size_t n = std::min(c.piece, c.input.size() - at);
      const bool last = at + n == c.input.size();
      ASSERT_TRUE(gz.Write(std::string_view(c.input).substr(at, n), last, out).ok());
      at += n;
    } while (at < c.input.size());
    // Gunzip checks the trailer's CRC and length, and that nothing follows the member.
    EXPECT_EQ(expo_test::Gunzip(out), c.input);
    // Units primed with the input before them: hardly larger than one pass (unprimed units of
    // this text come out about 2 % larger).
    const size_t one_pass = OnePassSize(c.input);
    EXPECT_LE(out.size(), one_pass + one_pass / 200 + 128) << "one pass: " << one_pass;
    auto whole = expo::Gzip(c.input);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(expo_test::Gunzip(*whole), c.input);
  }
}

TEST(GzipStream, AStreamLeftUnfinishedIsTornDownWithItsHelper) {
  // The reply's client went away part-way: the helper may hold a unit still.
  const std::string text = Text(1'000'000);
  for (size_t fed : {size_t{200'000}, size_t{300'000}, size_t{1'000'000}}) {
    expo::GzipStream gz;
    std::string out;
    ASSERT_TRUE(gz.Write(std::string_view(text).substr(0, fed), false, out).ok());
    EXPECT_LT(out.size(), fed);
  }
}

}  // namespace
