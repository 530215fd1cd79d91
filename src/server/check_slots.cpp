#include "server/check_slots.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace server {

struct CheckSlots::Slot::State {
  explicit State(Limits l) : limits(l) {}
  struct Address {
    size_t running = 0;
    size_t waiting = 0;
  };
  const Limits limits;
  std::mutex mu;
  std::condition_variable freed;
  size_t running = 0;
  size_t waiting = 0;
  // Only addresses with a check running or waiting: at most twice `total` entries.
  std::unordered_map<std::string, Address> addresses;

  bool mayRun(const Address* a) const {
    return running < limits.total && (a == nullptr || a->running < limits.per_address);
  }
  void dropIfUnused(std::string_view address, const Address* a) {
    if (a != nullptr && a->running == 0 && a->waiting == 0) addresses.erase(std::string(address));
  }
};

CheckSlots::Slot::Slot(std::shared_ptr<State> state, std::string address)
    : state_(std::move(state)), address_(std::move(address)) {}

CheckSlots::Slot::~Slot() {
  std::lock_guard lock(state_->mu);
  --state_->running;
  if (!address_.empty()) {
    auto it = state_->addresses.find(address_);
    --it->second.running;
    state_->dropIfUnused(address_, &it->second);
  }
  // Waiters differ in what they wait for (a place in all, or one for their address).
  state_->freed.notify_all();
}

CheckSlots::CheckSlots(Limits limits) {
  if (limits.total == 0) limits.total = 1;
  if (limits.per_address == 0) limits.per_address = 1;
  state_ = std::make_shared<Slot::State>(limits);
}

const CheckSlots::Limits& CheckSlots::limits() const {
  return state_->limits;
}

std::unique_ptr<CheckSlots::Slot> CheckSlots::Acquire(std::string_view address,
                                                      Clock::time_point deadline) {
  Slot::State& s = *state_;
  std::unique_lock lock(s.mu);
  // References into the map stay valid while other entries come and go; this one stays while
  // it counts this caller.
  Slot::State::Address* a = address.empty() ? nullptr : &s.addresses[std::string(address)];
  if (!s.mayRun(a)) {
    if (s.waiting >= s.limits.total || (a != nullptr && a->waiting >= s.limits.per_address)) {
      s.dropIfUnused(address, a);
      return nullptr;
    }
    ++s.waiting;
    if (a != nullptr) ++a->waiting;
    const bool got = s.freed.wait_until(lock, deadline, [&] { return s.mayRun(a); });
    --s.waiting;
    if (a != nullptr) --a->waiting;
    if (!got) {
      s.dropIfUnused(address, a);
      return nullptr;
    }
  }
  ++s.running;
  if (a != nullptr) ++a->running;
  return std::unique_ptr<Slot>(new Slot(state_, std::string(address)));
}

}  // namespace server
