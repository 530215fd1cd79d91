// A fact about the server that does not change while the exporter runs (a version's names, a
// column that exists or not), learnt by the first probe that succeeds.
#pragma once

#include <atomic>
#include <utility>

#include "base/result.h"

namespace areas {

// T: an enum or bool, stored as a small non-negative number.
template <class T>
class ProbedOnce {
 public:
  // The value known, or what `probe` (a callable returning base::Result<T>) finds now; a failed
  // probe is asked again next time.
  template <class Probe>
  base::Result<T> Get(Probe&& probe) const {
    if (const int v = value_.load(std::memory_order_acquire); v >= 0) return static_cast<T>(v);
    base::Result<T> r = std::forward<Probe>(probe)();
    if (r.ok()) value_.store(static_cast<int>(*r), std::memory_order_release);
    return r;
  }

 private:
  mutable std::atomic<int> value_{-1};
};

}  // namespace areas
