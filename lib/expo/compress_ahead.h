// Families whose samples are all in, encoded as text and compressed on a helper thread while the
// gathering goes on, so that a gzip reply has that much less to do once the last statement is
// answered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "expo/deflate_run.h"
#include "expo/family.h"

namespace expo {

class CompressAhead {
 public:
  // `before`: the orders the last gathering found for its families' samples.
  explicit CompressAhead(std::shared_ptr<const SampleOrders> before = nullptr);
  // Drops what is queued and waits for the helper.
  ~CompressAhead();
  CompressAhead(const CompressAhead&) = delete;
  CompressAhead& operator=(const CompressAhead&) = delete;

  // The label texts and ids as they are now, which the families queued so far and later read:
  // copies, as the gathering's own grow on meanwhile.
  void Update(std::shared_ptr<const LabelPool> pool,
              std::shared_ptr<const std::vector<uint32_t>> label_ids);
  // Queues `f` (its samples left out) with `samples`, as collected, which must stay as they are
  // until Drop(f.name) or Stop() returns: they are copied when the family's turn comes.
  void Add(Family f, std::span<const GatheredSample> samples);
  // Forgets the family named `name`, queued, under way or done: it has more samples after all.
  void Drop(const std::string& name);
  // Compresses what is still queued beside the helper, then hands over the runs done, by family
  // name. Nothing can be queued after.
  std::unordered_map<std::string, std::shared_ptr<const DeflatedRun>> Stop();

 private:
  struct Job {
    Family family;
    std::span<const GatheredSample> samples;
  };
  struct Snapshot {
    std::shared_ptr<const LabelPool> pool;
    std::shared_ptr<const std::vector<uint32_t>> label_ids;
  };
  // Compresses queued families until none is left and no more can come.
  void Work();
  // The run of `f`, or none when its samples repeat a label set, compression failed or the
  // family was dropped meanwhile.
  std::shared_ptr<const DeflatedRun> Compress(Family& f, std::vector<uint32_t>& rank,
                                              const std::atomic<bool>& give_up);

  const std::shared_ptr<const SampleOrders> before_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  Snapshot latest_;
  // The families under way, each with whether it was dropped since.
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> under_way_;
  int copying_ = 0;  // families whose samples are being copied from the gathering's
  bool closed_ = false;
  std::unordered_map<std::string, std::shared_ptr<const DeflatedRun>> done_;
  std::thread helper_;  // started with the first family
};

}  // namespace expo
