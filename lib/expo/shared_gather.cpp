#include "expo/shared_gather.h"

namespace expo {

struct SharedGatherer::Run {
  base::Deadline deadline;
  std::condition_variable done_cv;
  bool done = false;
  std::shared_ptr<const Gathered> gathered;
};

SharedGatherer::SharedGatherer(std::shared_ptr<const Registry> registry,
                               std::chrono::nanoseconds grace)
    : registry_(std::move(registry)), grace_(grace) {}

SharedGatherer::Result SharedGatherer::Gather(const base::Deadline& deadline) {
  std::unique_lock lock(mu_);
  if (auto run = running_) {
    run->deadline.ShortenTo(deadline.When());
    const auto give_up =
        deadline.IsSet() ? base::Deadline::At(deadline.When() + grace_) : base::Deadline();
    if (!give_up.Wait(run->done_cv, lock, [&] { return run->done; })) {
      return {std::make_shared<const Gathered>(base::Error(kGatheringTooLate)), true};
    }
    return {run->gathered, true};
  }
  // The run's deadline is its own, so that joining scrapes shorten it without touching ours.
  auto run = std::make_shared<Run>();
  run->deadline = base::Deadline::At(deadline.When());
  running_ = run;
  lock.unlock();

  auto gathered = std::make_shared<const Gathered>(registry_->Gather(run->deadline));

  lock.lock();
  run->gathered = gathered;
  run->done = true;
  running_.reset();
  lock.unlock();
  run->done_cv.notify_all();
  return {std::move(gathered), false};
}

}  // namespace expo
