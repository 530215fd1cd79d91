// One gathering at a time: a scrape that arrives while a gathering runs joins it and is served
// its result, instead of running the collectors again beside it. Each scrape encodes its own
// reply from the shared samples while the reply is sent; a reply that has to be made whole first
// is made once per gathering and format and shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/memory_budget.h"
#include "base/result.h"
#include "expo/handler.h"
#include "expo/registry.h"

namespace expo {

using Gathered = base::Result<std::vector<Family>>;

// The result of one gathering and the replies made from it. `recycle_to` takes the families'
// storage back when the last reply is done with them.
class Gathering {
 public:
  explicit Gathering(Gathered gathered, std::weak_ptr<const Registry> recycle_to = {})
      : gathered_(std::move(gathered)), recycle_to_(std::move(recycle_to)) {}
  ~Gathering() {
    if (auto registry = recycle_to_.lock(); registry && gathered_.ok()) {
      registry->Recycle(std::move(*gathered_));
    }
  }
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;
  const Gathered& gathered() const { return gathered_; }

  // The body in `format`, gzipped or not, made whole: once, and shared by every reply that needs
  // it whole while any of them still holds it. Its bytes count against `budget` for as long as
  // it lives; it is made only once what the budget holds leaves room, within `deadline`. Null
  // when the deadline passed first (`no_room` set) or the encoding failed.
  std::shared_ptr<const std::string> Whole(Format format, bool gzip,
                                           const std::shared_ptr<base::MemoryBudget>& budget,
                                           const base::Deadline& deadline, bool& no_room) const;

 private:
  Gathered gathered_;
  std::weak_ptr<const Registry> recycle_to_;
  mutable std::mutex whole_mu_;  // one maker at a time: the others share what it made
  mutable std::map<std::pair<Format, bool>, std::weak_ptr<const std::string>> whole_;
};

// The reply for these request headers with its body encoded while it is sent: made per reply
// from the shared samples, which the body keeps alive; or, for a client that needs it whole, the
// gathering's shared whole body, waited for within `deadline`. A failed gathering's error reply
// is whole, as Serve makes it.
StreamedReply StreamReply(std::shared_ptr<const Gathering> gathering, std::string_view accept,
                          std::string_view accept_encoding, base::Deadline deadline = {});
// What a gathering may prepare for the reply to these request headers.
Ahead AheadFor(std::string_view accept, std::string_view accept_encoding);

class SharedGatherer {
 public:
  // `grace`: how long past its own deadline a joined scrape still waits for the running
  // gathering, which ends by the earliest deadline among its waiters plus the collectors' own
  // clean-up.
  SharedGatherer(std::shared_ptr<const Registry> registry, std::chrono::nanoseconds grace);

  struct Result {
    std::shared_ptr<const Gathering> gathering;
    bool joined = false;  // served by a gathering another scrape started
  };
  // Gathers by `deadline`, or joins the gathering in flight and brings its deadline forward to
  // `deadline` when that is earlier. A joined scrape whose gathering is still not over at its
  // deadline plus the grace is answered with an error.
  // `ahead`: what a gathering this scrape starts prepares for its reply.
  Result Gather(const base::Deadline& deadline, Ahead ahead = Ahead::kNothing);

 private:
  struct Run;
  std::shared_ptr<const Registry> registry_;
  std::chrono::nanoseconds grace_;
  std::mutex mu_;
  std::shared_ptr<Run> running_;
};

// The error text of a joined scrape whose gathering outlived its deadline.
inline constexpr const char* kGatheringTooLate =
    "the metrics collection in flight did not finish before the scrape deadline";

}  // namespace expo
