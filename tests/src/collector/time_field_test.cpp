/*
 * Calls collector::parseTimeField with text and a flag, and with an optional string, to check that
 * a target changes when the text parses and otherwise keeps its state. A failed parse must also
 * leave one debug line in the captured log.
 */
#include "collector/time_field.h"

#include <gtest/gtest.h>

#include "src/collector/pg_stat_test_support.h"

namespace {

TEST(ParseTimeField, NullOrEmptyLeavesTheTargetAsItIs) {
  std::optional<model::Instant> target;
  collector::parseTimeField("2024-01-01T00:00:00Z", false, target);
  EXPECT_FALSE(target.has_value());
  collector::parseTimeField("", true, target);
  EXPECT_FALSE(target.has_value());

  target = model::Instant{42, 0};
  collector::parseTimeField(std::optional<std::string>(), target);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->Unix(), 42);
}

TEST(ParseTimeField, ValidTextSetsTheTarget) {
  std::optional<model::Instant> target;
  collector::parseTimeField(std::optional<std::string>("2024-01-01T00:00:00.5Z"), target);
  ASSERT_TRUE(target.has_value());
  // The text ends in .5Z, yet Unix() is expected to give whole seconds.
  EXPECT_EQ(target->Unix(), 1704067200);
}

TEST(ParseTimeField, BadTextIsLoggedAndLeavesTheTarget) {
  auto& log = areas_test::LogCapture::Get();
  auto mark = log.Mark();
  std::optional<model::Instant> target;
  collector::parseTimeField("not a time", true, target);
  EXPECT_FALSE(target.has_value());
  auto lines = log.Lines(mark, "Failed to parse time field: parsing time \"not a time\"");
  EXPECT_EQ(lines.size(), 1u) << log.Since(mark);
  // at(0) throws when no line was found, where [0] would be undefined.
  EXPECT_NE(lines.at(0).find("[DEBUG]"), std::string::npos) << lines.at(0);
}

}  // namespace
