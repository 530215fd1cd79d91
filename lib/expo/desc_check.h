// The checks of a descriptor on its own, shared by registration and gathering.
#pragma once

#include <string>
#include <vector>

#include "expo/metric.h"

namespace expo {

// What is wrong with a descriptor on its own (its name, its label names, its help text), or
// empty.
std::string CheckDesc(const Desc& d);

// Label names in the order a family lists them: sorted by name.
std::vector<std::string> SortedCopy(std::vector<std::string> v);

}  // namespace expo
