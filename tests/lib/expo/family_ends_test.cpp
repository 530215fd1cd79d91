#include "expo/family_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A gathering as a script: each letter sends a sample to the family of that name, which begins
// at its first sample.
expo::FinishedBy LearnFrom(const std::string& script) {
  std::vector<expo::Family> families;
  expo::FamilyEnds ends;
  for (const char c : script) {
    const std::string name(1, c);
    auto it = std::find_if(families.begin(), families.end(),
                           [&](const expo::Family& f) { return f.name == name; });
    if (it == families.end()) {
      families.push_back(expo::Family{name, "", {}, {}, {}, {}, {}, {}});
      ends.Began(families);
      it = families.end() - 1;
    }
    it->samples.emplace_back();
  }
  return ends.Learn(families);
}

TEST(FamilyEnds, EachFamilyIsFinishedByTheFirstToBeginAfterItsLastSample) {
  struct Case {
    const char* script;
    expo::FinishedBy finished_by;
  } cases[] = {
      {"", {}},
      {"aaa", {}},                              // the last family is finished by none
      {"aabbc", {{"b", {"a"}}, {"c", {"b"}}}},  // one after another
      {"ababcc", {{"c", {"a", "b"}}}},          // rows sent to two families at once
      {"abca", {{"c", {"b"}}}},                 // a comes back after c began: only b was finished
      {"abcab", {}},                            // ... and so does b: nothing was
      {"abbcbd", {{"b", {"a"}}, {"d", {"b", "c"}}}},  // b goes on after c began
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LearnFrom(c.script), c.finished_by) << c.script;
  }
}

}  // namespace
