/*
 * Checks that parseTimeField sets its optional target from text that parses, and leaves it alone
 * for absent, empty or unparsable text. Both forms are called: text with a validity flag, and an
 * optional string.
 */
#include "areas/time_field.h"

#include <gtest/gtest.h>

#include "src/areas/pg_stat_test_support.h"

namespace {

TEST(ParseTimeField, NullOrEmptyLeavesTheTargetAsItIs) {
  std::optional<areas::Instant> target;
  areas::parseTimeField("2024-01-01T00:00:00Z", false, target);
  EXPECT_FALSE(target.has_value());
  areas::parseTimeField("", true, target);
  EXPECT_FALSE(target.has_value());

  // A target already holding 42 shows that absent text does not reset it.
  target = areas::Instant{42, 0};
  areas::parseTimeField(std::optional<std::string>(), target);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->Unix(), 42);
}

TEST(ParseTimeField, ValidTextSetsTheTarget) {
  std::optional<areas::Instant> target;
  areas::parseTimeField(std::optional<std::string>("2024-01-01T00:00:00.5Z"), target);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->Unix(), 1704067200);
}

TEST(ParseTimeField, BadTextIsLoggedAndLeavesTheTarget) {
  auto& log = areas_test::LogCapture::Get();
  // Taking the mark before the call keeps earlier log lines out of the count.
  auto mark = log.Mark();
  std::optional<areas::Instant> target;
  areas::parseTimeField("not a time", true, target);
  EXPECT_FALSE(target.has_value());
  auto lines = log.Lines(mark, "Failed to parse time field: parsing time \"not a time\"");
  EXPECT_EQ(lines.size(), 1u) << log.Since(mark);
  EXPECT_NE(lines.at(0).find("[DEBUG]"), std::string::npos) << lines.at(0);
}

}  // namespace
