#include "utils/signal.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "logger/logger.h"

namespace utils {
namespace {

sigset_t exitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::atomic<bool> g_have_waiter{false};
pthread_t g_waiter;

// Runs only on a thread that left the signals unblocked (one started before they were blocked):
// hand the signal to the waiting thread instead of letting it end the process.
extern "C" void forwardSignal(int sig) {
  if (g_have_waiter.load()) pthread_kill(g_waiter, sig);
}

void setDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int waitSignal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace

void BlockExitSignals() {
  const sigset_t set = exitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockExitSignals() {
  const sigset_t set = exitSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void HandleSignals(const std::function<void()>& callback, const std::function<bool(int)>& repeat) {
  const sigset_t set = exitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_waiter = pthread_self();
  g_have_waiter.store(true);
  setDisposition(forwardSignal);

  const int sig = waitSignal(set);
  LOG_INFO("service received signal: {}", SignalName(sig));
  if (callback) callback();

  if (repeat) {
    while (repeat(waitSignal(set))) {
    }
  }
  // Later signals get their default action again (they stay pending where blocked).
  g_have_waiter.store(false);
  setDisposition(SIG_DFL);
}

}  // namespace utils
