#include "server/body_pipe.h"

#include <utility>

namespace server {

namespace {
// Buffers kept for the producer: about as many as are between it and the socket at once.
constexpr size_t kSpareBuffers = 4;
// Pieces queued at most, however small they are.
constexpr size_t kMaxQueued = 64;
}  // namespace

bool BodyPipe::Push(std::string& piece, Clock::time_point deadline) {
  std::function<void()> ready;
  {
    std::unique_lock lock(mu_);
    // A run of empty pieces taken alone would go out as an empty chunk, which ends the body.
    if (piece.empty()) return !closed_;
    if (!room_.wait_until(lock, deadline, [&] {
          return closed_ || (queued_bytes_ < limit_ && queued_.size() < kMaxQueued);
        })) {
      return false;
    }
    if (closed_) return false;
    queued_bytes_ += piece.size();
    queued_.push_back(std::move(piece));
    piece.clear();
    if (!spare_.empty()) {
      piece.swap(spare_.back());  // a buffer the reader is done with, for the next piece
      spare_.pop_back();
    }
    // A waiting reader is woken once the queue is full rather than for every piece: each wake
    // is a switch between threads, and it then takes the whole queue at once.
    if (queued_bytes_ >= limit_ || queued_.size() >= kMaxQueued) {
      ready = std::exchange(ready_, nullptr);
    }
  }
  if (ready) ready();
  return true;
}

void BodyPipe::Finish(bool whole) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    whole_ = whole;
    ready = std::exchange(ready_, nullptr);
  }
  if (ready) ready();
}

BodyPipe::Taken BodyPipe::Take(std::vector<std::string>& out, std::function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    for (std::string& sent : out) {
      if (spare_.size() >= kSpareBuffers) break;
      sent.clear();
      spare_.push_back(std::move(sent));
    }
    out.clear();
    if (queued_.empty()) {
      if (finished_) return whole_ ? Taken::kEnd : Taken::kCut;
      ready_ = std::move(ready);
      return Taken::kWait;
    }
    out.swap(queued_);
    queued_bytes_ = 0;
  }
  room_.notify_one();
  return Taken::kData;
}

void BodyPipe::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_ = nullptr;
    // Nobody sends them now: the memory goes at once, not when the encoder lets go.
    std::vector<std::string>().swap(queued_);
    std::vector<std::string>().swap(spare_);
    queued_bytes_ = 0;
  }
  room_.notify_all();
}

}  // namespace server
