#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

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

// What goes into a stream: text to compress, or a run compressed apart.
struct Part {
  bool run;
  std::string text;
};

expo::DeflatedRun RunOf(const std::string& text, size_t piece) {
  expo::RunDeflater d;
  EXPECT_TRUE(d.ok());
  for (size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(d.Write(std::string_view(text).substr(at, piece)));
  }
  expo::DeflatedRun run;
  EXPECT_TRUE(d.End(run));
  EXPECT_EQ(run.size, text.size());
  return run;
}

TEST(GzipStream, RunsCompressedApartJoinTheMemberWhereverTheyFall) {
  constexpr size_t kUnit = 128 * 1024;
  // Texts of the same kind around the runs: a unit that borrowed the window of input before a
  // run would refer to text that is not there.
  const std::string a = Text(kUnit + 5000), b = Text(3000), c = Text(2 * kUnit);
  struct Layout {
    const char* name;
    std::vector<Part> parts;
  };
  const Layout layouts[] = {
      {"a run alone", {{true, a}}},
      {"an empty run alone", {{true, ""}}},
      {"a run first", {{true, b}, {false, c}}},
      {"a run last", {{false, c}, {true, b}}},
      {"runs back to back", {{true, a}, {true, b}, {true, ""}, {true, c}}},
      {"runs between text that fills units, the helper's among them",
       {{false, c}, {true, a}, {false, a}, {true, b}, {false, b}, {false, c}, {true, a}}},
      {"runs after text short of a unit", {{false, b}, {true, b}, {false, b}, {true, c}}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    // The same runs from a deflater that goes on to the next: each is on its own.
    expo::RunDeflater reused;
    for (size_t piece : {size_t{4096}, size_t{1} << 20}) {
      expo::GzipStream gz;
      std::string out, expected;
      for (const Part& p : l.parts) {
        expected += p.text;
        if (p.run) {
          ASSERT_TRUE(gz.WriteRun(RunOf(p.text, piece), out).ok());
        } else {
          ASSERT_TRUE(gz.Write(p.text, false, out).ok());
        }
      }
      ASSERT_TRUE(gz.Write("", true, out).ok());
      // Gunzip checks the trailer's CRC and length, and that nothing follows the member.
      EXPECT_EQ(expo_test::Gunzip(out), expected);
    }
  }
}

TEST(RunDeflater, EachRunStandsAloneAfterTheLastEnded) {
  expo::RunDeflater d;
  const std::string first = Text(300'000), second = Text(70'000);
  expo::DeflatedRun one, two;
  ASSERT_TRUE(d.Write(first));
  ASSERT_TRUE(d.End(one));
  ASSERT_TRUE(d.Write(second));
  ASSERT_TRUE(d.End(two));
  EXPECT_EQ(two.size, second.size());
  EXPECT_EQ(two.crc, crc32(0, reinterpret_cast<const Bytef*>(second.data()),
                           static_cast<uInt>(second.size())));
  EXPECT_LT(two.bytes.size(), second.size() / 10);
  expo::GzipStream gz;
  std::string out;
  ASSERT_TRUE(gz.WriteRun(two, out).ok());
  ASSERT_TRUE(gz.WriteRun(one, out).ok());
  ASSERT_TRUE(gz.Write("", true, out).ok());
  EXPECT_EQ(expo_test::Gunzip(out), second + first);
}

}  // namespace
