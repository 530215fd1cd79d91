/*
 * Checks that encoding metric families piece by piece gives the same bytes as encoding them in one
 * go, with and without gzip. The parameterised tests run once per format: they build families,
 * encode them whole as the reference, then stream them into a writer callback that collects the
 * pieces or refuses more. The remaining tests cover the size and cut points of text pieces, and
 * the gzip stream on its own.
 */
#include "expo/stream_encode.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "expo/encode.h"
#include "fixtures.h"
#include "gunzip.h"

namespace {

using expo::Format;

struct FormatCase {
  const char* name;
  Format format;
};

class StreamEncode : public ::testing::TestWithParam<FormatCase> {};

// Pieces joined in order, and how many there were.
struct Joined {
  std::string body;
  int pieces = 0;
  // The returned callback holds a pointer to this object, so the object must stay in place while
  // the encoding runs. It empties each piece after copying it, and its true result asks for more.
  expo::PieceWriter Writer() {
    return [this](std::string& piece) {
      EXPECT_FALSE(piece.empty()) << "no empty pieces";
      body += piece;
      piece.clear();
      ++pieces;
      return true;
    };
  }
};

TEST_P(StreamEncode, PiecesJoinedEqualTheWholeEncodingPlainAndGzipped) {
  const auto families = expo_test::ManyFamilies(40, 800);
  std::string whole;
  expo::EncodeAs(GetParam().format, families, whole);
  // A body that fitted in one piece would match the reference without testing any joins.
  ASSERT_GT(whole.size(), 3 * expo::kPieceBytes) << "the body must span several pieces";

  Joined plain;
  ASSERT_TRUE(expo::EncodeStreamed(families, GetParam().format, nullptr, plain.Writer()));
  EXPECT_EQ(plain.body, whole);
  EXPECT_GT(plain.pieces, 2);

  expo::GzipStream gz;
  ASSERT_TRUE(gz.ok());
  Joined packed;
  ASSERT_TRUE(expo::EncodeStreamed(families, GetParam().format, &gz, packed.Writer()));
  EXPECT_EQ(expo_test::Gunzip(packed.body), whole);
}

TEST_P(StreamEncode, AWriterThatStopsTakingEndsTheEncoding) {
  const auto families = expo_test::ManyFamilies(40, 800);
  int calls = 0;
  EXPECT_FALSE(expo::EncodeStreamed(families, GetParam().format, nullptr, [&](std::string& piece) {
    piece.clear();
    // The first call gives 1 < 2 and goes on; the second gives 2 < 2, false, which must also
    // become the result of EncodeStreamed.
    return ++calls < 2;
  }));
  EXPECT_EQ(calls, 2) << "nothing more is encoded once the writer says no";
}

TEST(StreamEncodeText, OneLargeFamilyIsCutBetweenSampleLinesIntoBoundedPieces) {
  // One family of many times a piece: text is handed on while the family is written, so no
  // buffer holds the family whole.
  const auto families = expo_test::ManyFamilies(1, 20000);
  std::string whole;
  expo::EncodeText(families, whole);
  ASSERT_GT(whole.size(), 8 * expo::kPieceBytes);
  std::string joined;
  size_t largest = 0;
  ASSERT_TRUE(expo::EncodeStreamed(families, Format::kText, nullptr, [&](std::string& piece) {
    EXPECT_EQ(piece.back(), '\n') << "pieces end with whole lines";
    largest = std::max(largest, piece.size());
    joined += piece;
    piece.clear();
    return true;
  }));
  EXPECT_EQ(joined, whole);
  // A cut waits for the end of a line, so a piece may run past kPieceBytes, here by less than 4096
  // bytes.
  EXPECT_LT(largest, expo::kPieceBytes + 4096);
}

// The generator's strings become part of the test names, so they must be unique and free of spaces
// and dashes.
INSTANTIATE_TEST_SUITE_P(Formats, StreamEncode,
                         ::testing::Values(FormatCase{"text", Format::kText},
                                           FormatCase{"delimited", Format::kProtoDelimited},
                                           FormatCase{"proto_text", Format::kProtoText},
                                           FormatCase{"compact", Format::kProtoCompact}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GzipStream, AMemberWrittenInPiecesEqualsTheWholeData) {
  std::string data;
  for (int i = 0; i < 200000; ++i)
    data += "pg_stat_user_tables_seq_scan{relname=\"t" + std::to_string(i) + "\"} 1\n";
  expo::GzipStream gz;
  ASSERT_TRUE(gz.ok());
  std::string out;
  // Uneven pieces, one empty, and the end given with no data.
  size_t at = 0;
  // The data is 9,888,890 bytes; these sizes take 1 + 0 + 70,000 + 3,145,728 = 3,215,729 of them,
  // and the write after the loop takes the rest.
  for (size_t n : {size_t{1}, size_t{0}, size_t{70000}, size_t{3} << 20}) {
    ASSERT_TRUE(gz.Write(std::string_view(data).substr(at, n), false, out).ok());
    at += std::min(n, data.size() - at);
  }
  ASSERT_TRUE(gz.Write(std::string_view(data).substr(at), false, out).ok());
  ASSERT_TRUE(gz.Write("", true, out).ok());
  EXPECT_EQ(expo_test::Gunzip(out), data);
  EXPECT_LT(out.size(), data.size() / 4);
}

}  // namespace
