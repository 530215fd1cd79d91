// How an area whose steps absorb their failures still reports one: every step runs, and the area's
// status is the first failure among them.
#pragma once

#include <utility>

#include "base/result.h"

namespace areas {

class FirstError {
 public:
  void Note(base::Status st) {
    if (first_.ok() && !st.ok()) first_ = std::move(st);
  }
  base::Status Take() && { return std::move(first_); }

 private:
  base::Status first_;
};

}  // namespace areas
