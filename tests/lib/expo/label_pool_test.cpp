#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expo/label_pool.h"

namespace {

TEST(LabelPool, EachTextGetsOneIdInOrderOfFirstSightAcrossGrowth) {
  // Enough texts to grow the table many times, each seen again later, with the empty text and
  // texts that differ only in length among them.
  expo::LabelPool pool;
  pool.Reserve(10);
  std::vector<std::string> texts = {"", "a", "aa", std::string(3, '\0'), "x\"y"};
  for (int i = 0; i < 20000; ++i) texts.push_back("t" + std::to_string(i));
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(pool.Intern(texts[i]), i) << texts[i];
  for (size_t i = texts.size(); i-- > 0;) ASSERT_EQ(pool.Intern(texts[i]), i) << texts[i];
  ASSERT_EQ(pool.Size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(pool.Get(static_cast<uint32_t>(i)), texts[i]);
    EXPECT_EQ(pool.Plain(static_cast<uint32_t>(i)), texts[i].find('"') == std::string::npos);
  }
}

}  // namespace
