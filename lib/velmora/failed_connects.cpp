#include "velmora/failed_connects.h"

#include "velmora/server_error.h"

namespace velmora {

const base::Error* FailedConnects::find(std::string_view target) const {
  for (const auto& [t, e] : failed_) {
    if (t == target) return &e;
  }
  return nullptr;
}

std::optional<base::Error> FailedConnects::Replay(std::string_view target) const {
  if (!replay_) return std::nullopt;
  std::lock_guard lock(mu_);
  if (const base::Error* e = find(target)) return *e;
  return std::nullopt;
}

void FailedConnects::Note(std::string_view target, const base::Error& e) {
  std::lock_guard lock(mu_);
  for (auto& [t, noted] : failed_) {
    if (t == target) {
      noted = e;
      return;
    }
  }
  failed_.emplace_back(std::string(target), e);
}

void FailedConnects::Forget(std::string_view target) {
  std::lock_guard lock(mu_);
  std::erase_if(failed_, [&](const auto& entry) { return entry.first == target; });
}

bool FailedConnects::Holds(std::string_view target, const base::Error& e) const {
  std::lock_guard lock(mu_);
  const base::Error* noted = find(target);
  // A failed connect's text names the target and the step ("failed to connect to `host=..."):
  // no statement on a working connection fails with the same text.
  return noted != nullptr && noted->message == e.message && noted->kind == e.kind &&
         SqlState(*noted) == SqlState(e);
}

}  // namespace velmora
