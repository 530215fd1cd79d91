// Bounds the password checks that run at once, in all and per client address, and the checks
// that may wait for a place. A check and its wait both hold a request worker, so the waiting are
// bounded like the running: together they never take more than twice `total` workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace server {

class CheckSlots {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t total = 16;
    size_t per_address = 2;
    // The longest a check waits for a place.
    std::chrono::nanoseconds wait = std::chrono::seconds(10);
  };

  // A place taken; given back when dropped, from any thread.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    struct State;

   private:
    friend class CheckSlots;
    Slot(std::shared_ptr<State> state, std::string address);
    std::shared_ptr<State> state_;
    std::string address_;
  };

  explicit CheckSlots(Limits limits);

  // A place for a check from `address` (empty when not known: bounded in all only), waiting
  // until `deadline` at most. Null when none came free by then, and at once when as many checks
  // already wait, in all or from that address, as may run.
  std::unique_ptr<Slot> Acquire(std::string_view address, Clock::time_point deadline);

  const Limits& limits() const;

 private:
  std::shared_ptr<Slot::State> state_;
};

}  // namespace server
