#include "expo/compress_ahead.h"

#include <algorithm>
#include <system_error>

#include "expo/encode.h"
#include "expo/family_sort.h"

namespace expo {
namespace {

// Text handed to the compressor at a time: how late a dropped family is given up.
constexpr size_t kPiece = 64 << 10;

}  // namespace

CompressAhead::CompressAhead(std::shared_ptr<const SampleOrders> before)
    : before_(before ? std::move(before) : std::make_shared<const SampleOrders>()) {}

void CompressAhead::Update(std::shared_ptr<const LabelPool> pool,
                           std::shared_ptr<const std::vector<uint32_t>> label_ids) {
  Snapshot fresh{std::move(pool), std::move(label_ids)};
  std::lock_guard lock(mu_);
  std::swap(latest_, fresh);  // the one replaced may still be the helper's
}

CompressAhead::~CompressAhead() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (helper_.joinable()) helper_.join();
}

void CompressAhead::Add(Family f, std::span<const GatheredSample> samples) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!helper_.joinable()) {
    // Without a helper the reply compresses everything itself, as it would anyway.
    try {
      helper_ = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
      closed_ = true;
      return;
    }
  }
  queue_.push_back(Job{std::move(f), samples});
  cv_.notify_one();
}

void CompressAhead::Drop(const std::string& name) {
  std::unique_lock lock(mu_);
  std::erase_if(queue_, [&](const Job& j) { return j.family.name == name; });
  if (auto it = under_way_.find(name); it != under_way_.end()) *it->second = true;
  done_.erase(name);
  // The family's samples grow on once this returns.
  cv_.wait(lock, [&] { return copying_ == 0; });
}

std::unordered_map<std::string, std::shared_ptr<const DeflatedRun>> CompressAhead::Stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (helper_.joinable()) {
    Work();
    helper_.join();
  }
  std::lock_guard lock(mu_);
  return std::move(done_);
}

void CompressAhead::Work() {
  Snapshot mine;
  std::vector<uint32_t> rank;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    Family& f = job.family;
    auto give_up = std::make_shared<std::atomic<bool>>(false);
    under_way_[f.name] = give_up;
    ++copying_;
    // The latest texts and ids hold those of every family queued so far.
    const bool fresh = mine.label_ids != latest_.label_ids;
    if (fresh) mine = latest_;
    lock.unlock();
    f.samples.assign(job.samples.begin(), job.samples.end());
    lock.lock();
    --copying_;
    cv_.notify_all();
    lock.unlock();

    if (fresh) rank.clear();  // of the texts before; found again only when needed
    f.pool = mine.pool;
    f.label_ids = mine.label_ids;
    auto run = Compress(f, rank, *give_up);
    lock.lock();
    if (run && !*give_up) done_[f.name] = std::move(run);
    under_way_.erase(f.name);
  }
}

std::shared_ptr<const DeflatedRun> CompressAhead::Compress(Family& f, std::vector<uint32_t>& rank,
                                                           const std::atomic<bool>& give_up) {
  std::vector<std::string> errors;
  std::vector<GatheredSample> scratch;
  // A repeated label set fails the gathering: nothing of it is sent.
  if (give_up || !SortFamily(f, *before_, rank, scratch, errors)) return nullptr;
  RunDeflater deflater;
  std::string text;
  const bool encoded = EncodeTextPieces(std::span(&f, 1), text, kPiece, [&](std::string& piece) {
    if (give_up || !deflater.Write(piece)) return false;
    piece.clear();
    return true;
  });
  auto run = std::make_shared<DeflatedRun>();
  if (!encoded || !deflater.Write(text) || !deflater.End(*run)) return nullptr;
  return run;
}

}  // namespace expo
