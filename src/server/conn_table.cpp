/*
 * Keeps each connection's state together with an ordered index of those that may be closed. An
 * entry (since, id) is in closable_ exactly while closable() holds, so it has to be erased under
 * the old values before they change. A connection marked for closing leaves the open count at once
 * but stays in the table until Forget.
 */
#include "server/conn_table.h"

namespace server {

// Call only for a connection not yet closing, or open_ drops twice. The index entry goes first,
// since closable() is false once `closing` is set.
ConnTable::CloseFn ConnTable::markClosing(Id id, Conn& c) {
  if (closable(c)) closable_.erase({c.since, id});
  c.closing = true;
  --open_;
  return std::exchange(c.close, nullptr);
}

ConnTable::Admission ConnTable::Admit(CloseFn close, Clock::time_point now) {
  Admission a;
  if (open_ >= cap_) {
    // Reading a request head counts as idle here: half-sent heads must not lock scrapers out.
    if (closable_.empty()) return a;
    const Id victim = closable_.begin()->second;
    a.evict = markClosing(victim, conns_.at(victim));
  }
  a.admitted = true;
  a.id = next_id_++;
  conns_.emplace(a.id, Conn{ConnState::kNew, now, false, std::move(close)});
  closable_.emplace(now, a.id);
  ++open_;
  return a;
}

void ConnTable::Set(Id id, ConnState state, Clock::time_point now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (closable(c)) closable_.erase({c.since, id});
  c.state = state;
  c.since = now;
  if (closable(c)) closable_.emplace(now, id);
}

void ConnTable::Forget(Id id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (closable(it->second)) closable_.erase({it->second.since, id});
  // markClosing has already taken a closing connection off the count.
  if (!it->second.closing) --open_;
  conns_.erase(it);
}

std::vector<ConnTable::CloseFn> ConnTable::ClosableForStop(Clock::time_point now,
                                                           Clock::duration new_grace) {
  std::vector<CloseFn> out;
  for (auto& [id, c] : conns_) {
    if (c.closing) continue;
    if (c.state == ConnState::kIdle || (c.state == ConnState::kNew && now - c.since > new_grace)) {
      out.push_back(markClosing(id, c));
    }
  }
  return out;
}

std::vector<ConnTable::CloseFn> ConnTable::CloseAll() {
  std::vector<CloseFn> out;
  // markClosing leaves conns_ itself unchanged, so the loop stays valid.
  for (auto& [id, c] : conns_) {
    if (!c.closing) out.push_back(markClosing(id, c));
  }
  return out;
}

}  // namespace server
