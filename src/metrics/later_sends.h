// The samples of an area sent after its statements: while the next area's first statement is on
// the server, or else before anything later reaches the sink. Everything runs on the scrape's own
// thread, and the sink sees the areas' samples in the order of the areas.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include "expo/metric.h"

namespace metrics {

class LaterSends {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Send = std::function<void(expo::SampleSink&)>;

  LaterSends(expo::SampleSink& sink, const Clock& clock);
  LaterSends(const LaterSends&) = delete;
  LaterSends& operator=(const LaterSends&) = delete;

  // `send` goes before any later sample; what was pending goes first.
  void Hold(Send send);
  bool pending() const { return static_cast<bool>(held_); }
  // Sends what is pending, if anything, and rethrows what a send threw, also one run by
  // RunWhileWaiting.
  void Run();
  // The same for the wait on a statement: never throws, keeps the failure for Run.
  void RunWhileWaiting() noexcept;
  // The time the sends took since the last call.
  std::chrono::nanoseconds TakeTime();
  // The sink for an area that sends its own samples: what is pending goes first.
  expo::SampleSink& sink() { return ordered_; }

 private:
  class Ordered : public expo::SampleSink {
   public:
    explicit Ordered(LaterSends& owner);
    void Send(expo::Sample sample) override;
    void SendValues(const expo::DescPtr& desc, expo::LabelValues label_values,
                    double value) override;
    void SendShared(expo::LabelValues label_values, std::span<const SharedValue> values) override;

   private:
    LaterSends& owner_;
  };

  void RunHeld();

  expo::SampleSink& sink_;
  const Clock& clock_;
  Send held_;
  std::exception_ptr failed_;
  std::chrono::nanoseconds took_{0};
  Ordered ordered_{*this};
};

}  // namespace metrics
