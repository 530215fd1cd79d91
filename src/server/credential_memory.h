// Credentials recently found good, or bad, as keyed digests: bounded in number, each forgotten a
// fixed while after it was learnt. Not thread-safe; the owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace server {

class CredentialMemory {
 public:
  using Clock = std::chrono::steady_clock;

  CredentialMemory(Clock::duration remember, size_t cap);

  // Whether `digest` was learnt less than the remembering time before `now`.
  bool Holds(const std::string& digest, Clock::time_point now);
  // Remembers `digest` from `now` on; one already held keeps its time. At the cap the oldest
  // goes, so that endless distinct credentials cost a fixed amount of memory.
  void Add(std::string digest, Clock::time_point now);
  size_t Size() const { return until_.size(); }

 private:
  void forgetExpired(Clock::time_point now);

  const Clock::duration remember_;
  const size_t cap_;
  std::unordered_map<std::string, Clock::time_point> until_;
  // The same entries in the order they were learnt, which is the order they expire in.
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

}  // namespace server
