// Storage one scrape leaves to the next: taken when a scrape starts and given back, cleared,
// when it ends. Scrapes that run at the same time each take their own: the later ones start
// with empty storage rather than waiting.
#pragma once

#include <mutex>
#include <utility>

namespace areas {

// `C` has a Clear() that keeps what is worth keeping.
template <class C>
class Kept {
 public:
  C Take() const {
    std::lock_guard lock(mu_);
    return std::exchange(kept_, C{});
  }
  void Give(C&& c) const {
    c.Clear();
    std::lock_guard lock(mu_);
    std::swap(kept_, c);  // what was kept before goes with the caller's object
  }

 private:
  mutable std::mutex mu_;
  mutable C kept_;
};

}  // namespace areas
