#include "server/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace server {

struct WorkerPool::State {
  size_t max_threads;
  std::chrono::milliseconds idle_exit;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  size_t threads = 0;
  size_t idle = 0;
  size_t ending = 0;  // idle threads asked to end
  bool stopping = false;
};

namespace {

void work(const std::shared_ptr<WorkerPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    const bool got = s->cv.wait_for(
        lock, s->idle_exit, [&] { return s->stopping || !s->tasks.empty() || s->ending > 0; });
    --s->idle;
    if (!got || s->tasks.empty()) {
      if (s->ending > 0) --s->ending;
      break;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // what the task holds goes before the next wait
    lock.lock();
  }
  --s->threads;
}

}  // namespace

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_exit = idle_exit;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

bool WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  // A waiting thread takes it unless every waiting thread is already spoken for.
  if (state_->idle >= state_->tasks.size()) {
    state_->cv.notify_one();
    return true;
  }
  if (state_->threads >= state_->max_threads) return true;
  try {
    // Detached: a task may outlive the pool's owner; the thread keeps the state alive.
    std::thread([s = state_] { work(s); }).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    // A running thread takes it in turn; with none running it would wait for ever.
    if (state_->threads == 0) {
      state_->tasks.pop_back();
      return false;
    }
  }
  return true;
}

void WorkerPool::EndIdle() {
  std::lock_guard lock(state_->mu);
  state_->ending = state_->idle;
  state_->cv.notify_all();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace server
