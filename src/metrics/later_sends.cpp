/*
 * Holds at most one send and runs it before any later sample passes through the wrapped sink. The
 * wait on a statement may run it early. A failure there is stored until Run rethrows it.
 */
#include "metrics/later_sends.h"

#include <utility>

namespace metrics {

LaterSends::LaterSends(expo::SampleSink& sink, const Clock& clock) : sink_(sink), clock_(clock) {}

void LaterSends::Hold(Send send) {
  Run();
  held_ = std::move(send);
}

void LaterSends::RunHeld() {
  // Emptied before the call, so a send that throws is not run again.
  Send send = std::exchange(held_, nullptr);
  const auto t0 = clock_();
  send(sink_);
  took_ += std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - t0);
}

void LaterSends::Run() {
  if (held_) RunHeld();
  // Cleared as it is thrown, so one failure surfaces once.
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
}

void LaterSends::RunWhileWaiting() noexcept {
  if (!held_) return;
  try {
    RunHeld();
  } catch (...) {
    failed_ = std::current_exception();
  }
}

std::chrono::nanoseconds LaterSends::TakeTime() {
  return std::exchange(took_, std::chrono::nanoseconds{0});
}

LaterSends::Ordered::Ordered(LaterSends& owner) : owner_(owner) {
  // Reads sink_ during construction, so ordered_ must stay declared after it.
  set_deadline(owner.sink_.deadline());
}

void LaterSends::Ordered::Send(expo::Sample sample) {
  owner_.Run();
  owner_.sink_.Send(std::move(sample));
}

void LaterSends::Ordered::SendValues(const expo::DescPtr& desc, expo::LabelValues label_values,
                                     double value) {
  owner_.Run();
  owner_.sink_.SendValues(desc, label_values, value);
}

void LaterSends::Ordered::SendShared(expo::LabelValues label_values,
                                     std::span<const SharedValue> values) {
  owner_.Run();
  owner_.sink_.SendShared(label_values, values);
}

}  // namespace metrics
