#include "server/body_pipe.h"

#include <utility>

namespace server {

bool BodyPipe::Push(std::string& piece, Clock::time_point deadline) {
  std::function<void()> ready;
  {
    std::unique_lock lock(mu_);
    if (!room_.wait_until(lock, deadline, [&] { return closed_ || queued_.size() < limit_; })) {
      return false;
    }
    if (closed_) return false;
    if (queued_.empty()) {
      queued_.swap(piece);  // the reader's last buffer comes back for the next piece
    } else {
      queued_.append(piece);
    }
    piece.clear();
    ready = std::exchange(ready_, nullptr);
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

BodyPipe::Taken BodyPipe::Take(std::string& out, std::function<void()> ready) {
  Taken taken;
  {
    std::lock_guard lock(mu_);
    out.clear();
    if (!queued_.empty()) {
      queued_.swap(out);
      taken = Taken::kData;
    } else if (finished_) {
      return whole_ ? Taken::kEnd : Taken::kCut;
    } else {
      ready_ = std::move(ready);
      return Taken::kWait;
    }
  }
  room_.notify_one();
  return taken;
}

void BodyPipe::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_ = nullptr;
  }
  room_.notify_all();
}

}  // namespace server
