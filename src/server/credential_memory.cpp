/*
 * Pairs a hash map for lookups with a queue for expiry and eviction, changed together so that both
 * hold the same digests.
 */
#include "server/credential_memory.h"

namespace server {

// With a cap of 0 the eviction loop in Add would run on into an empty queue.
CredentialMemory::CredentialMemory(Clock::duration remember, size_t cap)
    : remember_(remember), cap_(cap == 0 ? 1 : cap) {}

bool CredentialMemory::Holds(const std::string& digest, Clock::time_point now) {
  forgetExpired(now);
  const auto it = until_.find(digest);
  return it != until_.end() && it->second > now;
}

void CredentialMemory::Add(std::string digest, Clock::time_point now) {
  forgetExpired(now);
  if (until_.count(digest) != 0) return;
  while (until_.size() >= cap_) {
    until_.erase(order_.front().first);
    order_.pop_front();
  }
  until_.emplace(digest, now + remember_);
  order_.emplace_back(std::move(digest), now + remember_);
}

void CredentialMemory::forgetExpired(Clock::time_point now) {
  // Stopping at the first unexpired entry relies on callers passing times that don't go backwards.
  while (!order_.empty() && order_.front().second <= now) {
    until_.erase(order_.front().first);
    order_.pop_front();
  }
}

}  // namespace server
