// One gathering at a time: a scrape that arrives while a gathering runs joins it and is served
// its result, instead of running the collectors again beside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "expo/registry.h"

namespace expo {

using Gathered = base::Result<std::vector<Family>>;

class SharedGatherer {
 public:
  // `grace`: how long past its own deadline a joined scrape still waits for the running
  // gathering, which ends by the earliest deadline among its waiters plus the collectors' own
  // clean-up.
  SharedGatherer(std::shared_ptr<const Registry> registry, std::chrono::nanoseconds grace);

  struct Result {
    std::shared_ptr<const Gathered> gathered;
    bool joined = false;  // served by a gathering another scrape started
  };
  // Gathers by `deadline`, or joins the gathering in flight and brings its deadline forward to
  // `deadline` when that is earlier. A joined scrape whose gathering is still not over at its
  // deadline plus the grace is answered with an error.
  Result Gather(const base::Deadline& deadline);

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
