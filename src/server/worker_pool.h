// A bounded set of threads for the blocking work behind requests (a metrics collection waits on
// the database), so that the threads that move bytes never block and the thread count never
// follows the number of clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace server {

class WorkerPool {
 public:
  // At most `max_threads` run at once; a thread that found no work for `idle_exit` ends.
  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit);
  // Idle threads end; busy ones finish their task first and end then.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, in order of posting once every thread is busy. A task's
  // exception is swallowed: a task reports its own failures. False, and the task dropped, when
  // no thread runs and none can be started: nothing would ever take it.
  bool Post(std::function<void()> task);

  // The threads waiting for work end now, not once their idle time has passed; their stacks go
  // back to the system with them.
  void EndIdle();

  // Pool threads alive now (running or waiting for work).
  size_t Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace server
