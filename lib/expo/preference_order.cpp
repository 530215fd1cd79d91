#include "expo/preference_order.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace expo {
namespace {

using Index = uint32_t;
constexpr Index kNil = std::numeric_limits<Index>::max();
constexpr double kLowest = -std::numeric_limits<double>::infinity();

// Which parts of the media range are concrete: bit 0 the type, bit 1 the subtype.
uint8_t ConcreteParts(const Preference& p) {
  return static_cast<uint8_t>((p.wild_type ? 0 : 1) | (p.wild_subtype ? 0 : 2));
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The entries placed so far, in their order, as a randomised search tree (a treap). Each subtree
// knows, per kind of media range, the highest quality in it, so that the last placed entry a new
// one does not go before is found in one descent. Priorities come from a seed no client can
// predict, so no header can shape the tree into a deep one.
class Placement {
 public:
  explicit Placement(std::span<const Preference> entries) : nodes_(entries.size()) {
    const uint64_t seed = SplitMix(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<uintptr_t>(this));
    for (Index i = 0; i < nodes_.size(); ++i) {
      Node& n = nodes_[i];
      n.priority = static_cast<uint32_t>(SplitMix(seed + i));
      n.parts = ConcreteParts(entries[i]);
      // A quality that is not a number is lower than none.
      n.rank = std::isnan(entries[i].q) ? std::numeric_limits<double>::infinity() : entries[i].q;
    }
  }

  // Places entry `i` right after the last placed entry that it does not go before, or first.
  void Place(Index i, const Preference& p) {
    // It does not go before an entry of at least its quality that is concrete wherever it is.
    const Stop stop{ConcreteParts(p), std::isnan(p.q) ? kLowest : p.q};
    root_ = Insert(root_, i, stop);
  }

  std::vector<size_t> Order() const {
    std::vector<size_t> order;
    order.reserve(nodes_.size());
    std::vector<Index> path;
    for (Index t = root_; t != kNil || !path.empty();) {
      if (t != kNil) {
        path.push_back(t);
        t = nodes_[t].left;
        continue;
      }
      t = path.back();
      path.pop_back();
      order.push_back(t);
      t = nodes_[t].right;
    }
    return order;
  }

 private:
  struct Node {
    Index left = kNil, right = kNil;
    uint32_t priority = 0;
    uint8_t parts = 0;             // ConcreteParts of the entry
    uint8_t kinds = 0;             // bit k: the subtree holds an entry whose parts are k
    double rank = 0;               // the quality as compared
    std::array<double, 4> best{};  // per parts, the highest rank in the subtree
  };
  struct Stop {
    uint8_t parts;  // the concrete parts a stopping entry has concrete too
    double floor;   // the rank it reaches
  };

  static bool Stops(const Node& n, Stop s) {
    return (n.parts & s.parts) == s.parts && n.rank >= s.floor;
  }
  bool HoldsStop(Index t, Stop s) const {
    if (t == kNil) return false;
    const Node& n = nodes_[t];
    for (unsigned k = 0; k < 4; ++k) {
      if ((k & s.parts) == s.parts && (n.kinds >> k & 1) != 0 && n.best[k] >= s.floor) return true;
    }
    return false;
  }

  void Update(Index t) {
    Node& n = nodes_[t];
    n.kinds = static_cast<uint8_t>(1 << n.parts);
    n.best.fill(kLowest);
    n.best[n.parts] = n.rank;
    for (Index c : {n.left, n.right}) {
      if (c == kNil) continue;
      const Node& child = nodes_[c];
      n.kinds |= child.kinds;
      for (unsigned k = 0; k < 4; ++k) n.best[k] = std::max(n.best[k], child.best[k]);
    }
  }

  // Splits `t` after its last entry that stops the new one: (up to and including it, the rest).
  std::pair<Index, Index> Split(Index t, Stop s) {
    if (t == kNil) return {kNil, kNil};
    Node& n = nodes_[t];
    if (HoldsStop(n.right, s)) {
      const auto [head, tail] = Split(n.right, s);
      n.right = head;
      Update(t);
      return {t, tail};
    }
    if (Stops(n, s)) {
      const Index tail = n.right;
      n.right = kNil;
      Update(t);
      return {t, tail};
    }
    const auto [head, tail] = Split(n.left, s);
    n.left = tail;
    Update(t);
    return {head, t};
  }

  // Inserts `x` into `t` after its last entry that stops `x`, or first; returns the new root.
  Index Insert(Index t, Index x, Stop s) {
    if (t == kNil || nodes_[x].priority > nodes_[t].priority) {
      const auto [head, tail] = Split(t, s);
      nodes_[x].left = head;
      nodes_[x].right = tail;
      Update(x);
      return x;
    }
    Node& n = nodes_[t];
    if (HoldsStop(n.right, s) || Stops(n, s)) {
      n.right = Insert(n.right, x, s);
    } else {
      n.left = Insert(n.left, x, s);
    }
    Update(t);
    return t;
  }

  std::vector<Node> nodes_;  // one per entry, at the entry's index; never resized
  Index root_ = kNil;
};

}  // namespace

std::vector<size_t> PreferenceOrder(std::span<const Preference> entries) {
  Placement placement(entries);
  for (Index i = 0; i < entries.size(); ++i) placement.Place(i, entries[i]);
  return placement.Order();
}

}  // namespace expo
