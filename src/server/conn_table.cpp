#include "server/conn_table.h"

#include <utility>

namespace server {

ConnTable::CloseFn ConnTable::markClosing(Conn& c) {
  c.closing = true;
  --open_;
  return std::exchange(c.close, nullptr);
}

ConnTable::Admission ConnTable::Admit(CloseFn close, Clock::time_point now) {
  Admission a;
  if (open_ >= cap_) {
    // Reading a request head counts as idle here: half-sent heads must not lock scrapers out.
    Conn* victim = nullptr;
    for (auto& [id, c] : conns_) {
      if (c.closing || c.state == ConnState::kActive) continue;
      if (victim == nullptr || c.since < victim->since) victim = &c;
    }
    if (victim == nullptr) return a;
    a.evict = markClosing(*victim);
  }
  a.admitted = true;
  a.id = next_id_++;
  conns_.emplace(a.id, Conn{ConnState::kNew, now, false, std::move(close)});
  ++open_;
  return a;
}

void ConnTable::Set(Id id, ConnState state, Clock::time_point now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.state = state;
  it->second.since = now;
}

void ConnTable::Forget(Id id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (!it->second.closing) --open_;
  conns_.erase(it);
}

std::vector<ConnTable::CloseFn> ConnTable::ClosableForStop(Clock::time_point now,
                                                           Clock::duration new_grace) {
  std::vector<CloseFn> out;
  for (auto& [id, c] : conns_) {
    if (c.closing) continue;
    if (c.state == ConnState::kIdle || (c.state == ConnState::kNew && now - c.since > new_grace)) {
      out.push_back(markClosing(c));
    }
  }
  return out;
}

std::vector<ConnTable::CloseFn> ConnTable::CloseAll() {
  std::vector<CloseFn> out;
  for (auto& [id, c] : conns_) {
    if (!c.closing) out.push_back(markClosing(c));
  }
  return out;
}

}  // namespace server
