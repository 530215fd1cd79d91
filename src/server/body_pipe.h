// The hand-over of a reply body from the thread that encodes it to the connection that sends
// it: a bounded queue, so that a slow client holds the encoder back instead of letting the
// body pile up in memory, and a closed connection stops the encoder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace server {

class BodyPipe {
 public:
  using Clock = std::chrono::steady_clock;
  // `limit`: the bytes queued beyond which the producer waits.
  explicit BodyPipe(size_t limit) : limit_(limit) {}

  // Producer: queues `piece` (leaving it empty, with a buffer to reuse), first waiting while
  // the queue is full. False when the reader closed the pipe or `deadline` passed: stop then.
  bool Push(std::string& piece, Clock::time_point deadline);
  // Producer: no more pieces; `whole` is false when the body was cut short.
  void Finish(bool whole);

  enum class Taken { kData, kWait, kEnd, kCut };
  // Reader: moves the queued pieces into `out`, in order (kData); the pieces `out` held, sent by
  // now, go back to the producer to be filled again, so that no byte is copied on the way.
  // With nothing queued yet, keeps `ready` and calls it once, on the producer's thread, when
  // the queue is full or the producer finished (kWait).
  Taken Take(std::vector<std::string>& out, std::function<void()> ready);
  // Reader: the connection is gone; a waiting producer wakes and stops.
  void Close();

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable room_;
  std::vector<std::string> queued_;
  size_t queued_bytes_ = 0;
  std::vector<std::string> spare_;  // emptied buffers for the producer
  std::function<void()> ready_;
  bool finished_ = false;
  bool whole_ = false;
  bool closed_ = false;
};

}  // namespace server
