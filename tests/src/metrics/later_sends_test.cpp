#include "metrics/later_sends.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace metrics {
namespace {

using namespace std::chrono;

// Records the family of each sample, in the order the samples come.
class Recording : public expo::SampleSink {
 public:
  Recording() { set_deadline(base::Deadline::After(seconds(7))); }
  void Send(expo::Sample s) override { order.push_back(s.desc->name); }
  std::vector<std::string> order;
};

// Sends one sample of family `name`.
LaterSends::Send One(const std::string& name) {
  return [d = expo::NewDesc(name, "h", {})](expo::SampleSink& sink) { sink.Send({d, {}, 1}); };
}

// A clock that moves on 5 ms at each reading.
LaterSends::Clock Ticking() {
  auto now = std::make_shared<steady_clock::time_point>();
  return [now] { return *now += milliseconds(5); };
}

TEST(LaterSends, HeldSamplesGoBeforeAnythingLater) {
  // Each step: hold a send, run while waiting, send through the ordered sink, or run.
  struct Case {
    const char* what;
    std::vector<std::string> steps;  // "hold x", "wait", "sink x", "run"
    std::vector<std::string> want;   // the families as the sink got them
  };
  const Case cases[] = {
      {"held, then held again", {"hold a", "hold b", "run"}, {"a", "b"}},
      {"held, then an area that sends itself", {"hold a", "sink b", "sink c"}, {"a", "b", "c"}},
      {"sent while waiting, once", {"hold a", "wait", "wait", "sink b", "run"}, {"a", "b"}},
      {"nothing held", {"wait", "sink a", "run"}, {"a"}},
      {"held and never asked for", {"hold a"}, {}},
  };
  for (const Case& c : cases) {
    Recording sink;
    const LaterSends::Clock clock = Ticking();
    LaterSends later(sink, clock);
    EXPECT_EQ(later.sink().deadline().When(), sink.deadline().When()) << c.what;
    for (const std::string& step : c.steps) {
      const std::string name = step.substr(step.find(' ') + 1);
      if (step.rfind("hold", 0) == 0) later.Hold(One(name));
      if (step == "wait") later.RunWhileWaiting();
      if (step.rfind("sink", 0) == 0) One(name)(later.sink());
      if (step == "run") later.Run();
    }
    EXPECT_EQ(sink.order, c.want) << c.what;
  }
}

TEST(LaterSends, AFailedSendIsRethrownOnceWhereTheScrapeCanTakeIt) {
  Recording sink;
  const LaterSends::Clock clock = Ticking();
  LaterSends later(sink, clock);
  later.Hold([](expo::SampleSink&) { throw std::runtime_error("send failed"); });
  EXPECT_NO_THROW(later.RunWhileWaiting());
  EXPECT_FALSE(later.pending());
  EXPECT_THROW(later.Run(), std::runtime_error);
  EXPECT_NO_THROW(later.Run());
  // Found by the next hold, which then keeps nothing.
  later.Hold([](expo::SampleSink&) { throw std::runtime_error("again"); });
  EXPECT_THROW(later.Hold(One("b")), std::runtime_error);
  EXPECT_FALSE(later.pending());
  EXPECT_TRUE(sink.order.empty());
}

TEST(LaterSends, TellsTheTimeItsSendsTook) {
  Recording sink;
  const LaterSends::Clock clock = Ticking();
  LaterSends later(sink, clock);
  EXPECT_EQ(later.TakeTime(), nanoseconds(0));
  later.Hold(One("a"));
  later.RunWhileWaiting();
  later.Hold(One("b"));
  later.Run();
  EXPECT_EQ(later.TakeTime(), milliseconds(10));  // two sends, one tick each
  EXPECT_EQ(later.TakeTime(), nanoseconds(0));
}

}  // namespace
}  // namespace metrics
