// YAML texts that would make a naive reader run away, for the tests of the bounds on documents.
#pragma once

#include <string>

namespace exporter_test {

// `levels` flow sequences one inside the other, around `inner`.
inline std::string Nested(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// One key per line, l0 to l<levels - 1>: l0 holds ten scalars, and each later one names the one
// before ten times, so that once its aliases are expanded line n + 1 holds 11...1 (n + 2 ones)
// nodes: the fifth line is the first over 100,000.
inline std::string AliasFanOut(int levels) {
  std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < levels; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) s += ", " + prev;
    s += "]\n";
  }
  return s;
}

}  // namespace exporter_test
