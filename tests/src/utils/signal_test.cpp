#include "utils/signal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

// Every test blocks the two signals in its own thread first, as the service does before it
// starts the waiting thread, and drains whatever is left pending afterwards.
class HandleSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { BlockExitSignals(); }
  void TearDown() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    UnblockExitSignals();
  }

  // Runs HandleSignals on a thread of its own; the future is ready when it returns.
  std::future<void> Start(std::function<void()> cb, std::function<bool(int)> repeat = {}) {
    return std::async(std::launch::async, [cb = std::move(cb), repeat = std::move(repeat)] {
      HandleSignals(cb, repeat);
    });
  }
};

struct SignalCase {
  int sig;
  const char* name;
};

class HandleSignalsNames : public HandleSignalsTest,
                           public ::testing::WithParamInterface<SignalCase> {};

TEST_P(HandleSignalsNames, LogsTheSignalAndCallsBackOnce) {
  const SignalCase c = GetParam();
  std::atomic<int> calls{0};
  ::testing::internal::CaptureStderr();
  auto done = Start([&] { calls.fetch_add(1); });
  ASSERT_EQ(kill(getpid(), c.sig), 0);
  const bool finished = done.wait_for(10s) == std::future_status::ready;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished) << "HandleSignals did not return after the signal";
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(err.find(std::string("service received signal: ") + c.name), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Table, HandleSignalsNames,
                         ::testing::Values(SignalCase{SIGINT, "interrupt"},
                                           SignalCase{SIGTERM, "terminated"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandleSignalsTest, LaterSignalsGoToRepeatNotToTheCallback) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<int> later;
  auto done = Start([&] { calls.fetch_add(1); },
                    [&](int sig) {
                      std::lock_guard lock(mu);
                      later.push_back(sig);
                      return later.size() < 2;
                    });
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // Signals of one kind merge while pending, so send the next only once the first is taken.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    return calls.load() == 1;
  }());
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!later.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(later, (std::vector<int>{SIGINT, SIGTERM}));
}

// A thread started before the signals were blocked must not let the signal's default action end
// the process: the signal reaches the waiting thread instead.
TEST_F(HandleSignalsTest, SignalOnAnUnblockedThreadIsHandedOver) {
  std::atomic<int> calls{0};
  auto done = Start([&] { calls.fetch_add(1); });
  // Give the waiter time to install its hand-over; only then may this thread take signals.
  for (int i = 0; i < 100; ++i) {
    struct sigaction sa {};
    sigaction(SIGTERM, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) break;
    std::this_thread::sleep_for(10ms);
  }
  UnblockExitSignals();
  // Directed at this thread, which now has the signal unblocked.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  BlockExitSignals();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
}

TEST(SignalName, NamesAsTheServiceLogsThem) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace utils
